// Fake ps and lsof for the probe tests: scripts first on PATH, each
// logging its arguments as one line, answering a few fixed questions.
#pragma once

#include <string>
#include <vector>

#include "base/env.h"
#include "integrations/lib/logging_tools_test.h"

namespace kst::integrations::lib {

// Pids no system hands out (above the largest pid_max), so the real
// process table never answers for them.
inline constexpr long long kFakePid = 4194400;
inline constexpr long long kFakeBarePid = 4194401;

class FakeTools : public LoggingTools {
 public:
  FakeTools() {
    Tool("ps", R"(case "$*" in
  "-ww -o args= -p 4194400") echo "  /Applications/A.app/Contents/MacOS/A --remote-debugging-port=9222  " ;;
  "-o comm= -p 4194400") echo "./bin/tool" ;;
  "-o comm= -p 4194401") echo "tool" ;;
  "-axww -o pid=,args=") printf '    1 /sbin/launchd\n  77 /usr/bin/app  --x y\nnot a process\n4194400 ./bin/tool\n' ;;
  *) exit 1 ;;
esac)");
    Tool("lsof", R"(case "$*" in
  "-a -p 4194400 -d cwd -F"*) printf 'p4194400\nfcwd\ntDIR\nn/work/app\n' ;;
  *) exit 1 ;;
esac)");
    // The environment as the program reads it: a refresh thread may be
    // reading it meanwhile.
    const EnvChange path[] = {{"PATH", tmp_.Sub("bin") + ":/usr/bin:/bin"}};
    OverrideEnv(path);
  }
  ~FakeTools() { ClearEnvOverrides(); }
};

}  // namespace kst::integrations::lib
