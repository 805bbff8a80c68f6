#include "integrations/lib/run.h"

#include <gtest/gtest.h>
#include <signal.h>

#include "base/file.h"
#include "testkit/testkit.h"

namespace kst::integrations::lib {
namespace {

TEST(RunTest, OutputOnlyForAToolThatEndsWell) {
  using std::chrono::milliseconds;
  struct Case {
    std::string script;
    milliseconds timeout;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"echo out; echo err >&2", milliseconds(20000), "out\n"},
      {"echo printed first; exit 2", milliseconds(20000), std::nullopt},
      {"echo slow; exec sleep 30", milliseconds(200), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(lib::Run("sh", {"-c", c.script}, c.timeout), c.want) << c.script;
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              std::chrono::seconds(15))
        << c.script;
  }
  // A tool that ends at once but leaves a child holding its output for
  // 30 s is not waited for past its own end.
  testkit::TempDir tmp;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(
      lib::Run("sh",
               {"-c", "sleep 30 & echo $! >" + tmp.Sub("pid") + "; echo left"},
               milliseconds(20000)),
      std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  if (auto pid = ReadFile(tmp.Sub("pid"))) kill(std::stoi(*pid), SIGKILL);

  // No shell in between: the argument reaches the tool as it is.
  EXPECT_EQ(lib::Run("echo", {"$HOME; true"}, milliseconds(5000)),
            "$HOME; true\n");
  EXPECT_EQ(lib::Run("kst-no-such-tool", {}, milliseconds(5000)), std::nullopt);
}

TEST(RunTest, TestsStretchEveryTimeOut) {
  using std::chrono::milliseconds;
  // A tool that answers after 0.4 s, asked with a limit of 0.1 s.
  const struct {
    int scale;
    std::optional<std::string> want;
  } cases[] = {
      {1, std::nullopt},
      {0, std::nullopt},  // counts as 1
      {300, "late\n"},    // 30 s
  };
  for (const auto& c : cases) {
    ScaleRunTimeouts(c.scale);
    EXPECT_EQ(lib::Run("sh", {"-c", "sleep 0.4; echo late"}, milliseconds(100)),
              c.want)
        << c.scale;
  }
  ScaleRunTimeouts(1);
}

}  // namespace
}  // namespace kst::integrations::lib
