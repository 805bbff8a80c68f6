// The test programs' entry from outside: this program run again, as a
// user's shell that sets KESTRINE_ variables for their own kst runs it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "base/subprocess.h"

extern char** environ;

namespace kst::testkit {
namespace {

// A helper process (not listed by CTest): prints each KESTRINE_ variable it
// was left, a line each.
TEST(HelperProcess, SaysWhatKestrineVariablesItSees) {
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, "KESTRINE_", 9) == 0) {
      std::printf("seen %s\n", *entry);
    }
  }
}

TEST(TestMainTest, TheUsersKestrineVariablesReachNoTest) {
  std::error_code error;
  const std::string self =
      std::filesystem::read_symlink("/proc/self/exe", error);
  RunOptions run;
  run.argv = {self,
              "--gtest_filter=HelperProcess.SaysWhatKestrineVariablesItSees",
              "--gtest_color=no"};
  // As README's remedies have a user set them in the login profile.
  run.set_env = {{"KESTRINE_HOME", "/srv/someone/kestrine"},
                 {"KESTRINE_ROOT", "/home/someone/kestrine-package"},
                 {"KESTRINE_SHARE_URL", "https://share.example"}};
  const Result<ProcessResult> ran = RunProcess(run);
  ASSERT_TRUE(ran) << ran.error().message();
  EXPECT_EQ(ran->exit_code, 0) << ran->out;
  EXPECT_NE(ran->out.find("[       OK ] HelperProcess."), std::string::npos)
      << ran->out;
  std::string seen;
  for (size_t at = ran->out.find("seen "); at != std::string::npos;
       at = ran->out.find("seen ", at + 1)) {
    seen += ran->out.substr(at, ran->out.find('\n', at) - at + 1);
  }
  EXPECT_EQ(seen, "seen KESTRINE_HOME=/nonexistent/kestrine-test-home\n");
}

}  // namespace
}  // namespace kst::testkit
