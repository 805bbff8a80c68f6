// The one skip rule from outside: this program run again for a helper that
// skips, with and without KST_CI, as ctest and CI run it.
#include "testkit/skip.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/subprocess.h"

namespace kst::testkit {
namespace {

// Helper processes (not listed by CTest): each meets the rule one way.
TEST(HelperProcess, SkipForACause) {
  KST_SKIP(std::string("the frobnicator is not ") + "here");
}
TEST(HelperProcess, SkipForWantOfAProgram) {
  KST_NEEDS_PROGRAM("kst-no-such-program", "kst-no-such-package");
}
TEST(HelperProcess, SkipUnderSanitizers) {
  KST_SKIP_UNDER_SANITIZERS("shadow memory does not fit");
}

TEST(SkipRuleTest, ASkipNamesItsCauseAndUnderCiFailsWithIt) {
  struct Case {
    std::string helper;
    bool ci;
    bool skipped;       // else failed
    std::string cause;  // in what it printed
  };
  const std::string program_cause =
      "kst-no-such-program is not installed (kst-no-such-package; "
      "scripts/deps.sh installs it)";
#if defined(KST_SANITIZED)
  const bool sanitized = true;
#else
  const bool sanitized = false;
#endif
  const Case cases[] = {
      {"SkipForACause", false, true, "\nthe frobnicator is not here\n"},
      {"SkipForACause", true, false,
       "CI runs every test, and this machine cannot run this one: the "
       "frobnicator is not here\n"},
      {"SkipForWantOfAProgram", false, true, "\n" + program_cause + "\n"},
      {"SkipForWantOfAProgram", true, false,
       "this one: " + program_cause + "\n"},
      // What a sanitizer build cannot run, CI's main pass runs: only there
      // is it a skip under CI too.
      {"SkipUnderSanitizers", false, true, "shadow memory does not fit"},
      {"SkipUnderSanitizers", true, sanitized, "shadow memory does not fit"},
  };
  std::error_code error;
  const std::string self =
      std::filesystem::read_symlink("/proc/self/exe", error);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.helper + (c.ci ? " under CI" : ""));
    RunOptions run;
    run.argv = {self, "--gtest_filter=HelperProcess." + c.helper,
                "--gtest_color=no"};
    run.set_env = {
        {"KST_CI", c.ci ? std::optional<std::string>("1") : std::nullopt}};
    const Result<ProcessResult> ran = RunProcess(run);
    ASSERT_TRUE(ran) << ran.error().message();
    EXPECT_EQ(ran->exit_code, c.skipped ? 0 : 1) << ran->out;
    EXPECT_NE(ran->out.find(c.skipped ? "[  SKIPPED ] HelperProcess."
                                      : "[  FAILED  ] HelperProcess."),
              std::string::npos)
        << ran->out;
    EXPECT_NE(ran->out.find(c.cause), std::string::npos) << ran->out;
  }
}

}  // namespace
}  // namespace kst::testkit
