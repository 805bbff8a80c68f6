#include "integrations/lib/proc.h"

#include <gtest/gtest.h>

#include "integrations/lib/fake_tools_test.h"

namespace kst::integrations::lib {
namespace {

TEST(ProcTest, ProbesReadTheirToolsAndNeverAskForUnknownPids) {
  FakeTools tools;
  EXPECT_EQ(
      PsArgs(kFakePid),
      "/Applications/A.app/Contents/MacOS/A --remote-debugging-port=9222");
  EXPECT_EQ(CwdOf(kFakePid), "/work/app");
  // A relative executable lies in the working directory; a bare name
  // stays as it is.
  EXPECT_EQ(PsExe(kFakePid), "/work/app/bin/tool");
  EXPECT_EQ(PsExe(kFakeBarePid), "tool");
  // A process that has gone (the tools fail) is unknown.
  EXPECT_EQ(PsArgs(kFakeBarePid), "");
  EXPECT_EQ(CwdOf(kFakeBarePid), "");

  const size_t ps_calls = tools.Calls("ps").size();
  const size_t lsof_calls = tools.Calls("lsof").size();
  for (long long pid : {0LL, -1LL, -4194400LL}) {
    EXPECT_EQ(PsArgs(pid), "") << pid;
    EXPECT_EQ(PsExe(pid), "") << pid;
    EXPECT_EQ(CwdOf(pid), "") << pid;
  }
  EXPECT_EQ(tools.Calls("ps").size(), ps_calls);
  EXPECT_EQ(tools.Calls("lsof").size(), lsof_calls);
}

TEST(ProcTest, ArgValue) {
  struct Case {
    std::string args, name, want;
  };
  const Case cases[] = {
      {"app --remote-debugging-port=9222", "--remote-debugging-port", "9222"},
      {"app --remote-debugging-port 9222 --x", "--remote-debugging-port",
       "9222"},
      {"--remote-debugging-port=9222", "--remote-debugging-port", "9222"},
      {"app x--remote-debugging-port=9222", "--remote-debugging-port", ""},
      {"app --remote-debugging-portal=1", "--remote-debugging-port", ""},
      {"app --inspect=127.0.0.1:9229 --inspect=2", "--inspect",
       "127.0.0.1:9229"},
      // The name is taken literally, not as a pattern.
      {"app --a.b=1", "--a.b", "1"},
      {"app --aXb=1", "--a.b", ""},
      {"app --port", "--port", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ArgValue(c.args, c.name), c.want) << c.args;
  }
}

}  // namespace
}  // namespace kst::integrations::lib
