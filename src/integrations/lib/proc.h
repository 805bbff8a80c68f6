// What a running process tells from the outside: its command line, its
// executable and its working directory. Nothing here fails loudly: an
// unknown value is an empty text. A pid of 0 or below is unknown and is
// never handed to a tool.
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include "bridge/decode.h"

namespace kst::integrations::lib {

// One running process.
struct Proc {
  long long pid = 0;
  // The whole command line as ps prints it: the executable and its
  // arguments separated by blanks, full width.
  std::string args;

  static auto Fields() {
    return std::tuple{bridge::Field("pid", &Proc::pid),
                      bridge::Field("args", &Proc::args)};
  }
};

// The command line of process `pid`, trimmed. Blocks up to 800 ms.
std::string PsArgs(long long pid);

// The executable of process `pid` as it was started. A relative path with
// a slash in it (./node_modules/.bin/x) is joined to the process's working
// directory when that is known; a bare name or an absolute path comes back
// as it is. Blocks up to 1.6 s.
std::string PsExe(long long pid);

// The working directory of process `pid`. Blocks up to 800 ms.
std::string CwdOf(long long pid);

// The value given to option `name` on command line `args`: the run of
// non-blank characters after "name=" or after "name" and blanks, where
// the name stands at the start or after a blank. Empty when absent.
std::string ArgValue(std::string_view args, std::string_view name);

}  // namespace kst::integrations::lib
