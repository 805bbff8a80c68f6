// What the headless platform prints for what the app starts and shows
// beyond its windows: programs it runs and the tip under the status item.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "mac/platform/headless/driver.h"
#include "mac/platform/headless/headless.h"
#include "mac/platform/programs.h"
#include "mac/platform/status_item.h"
#include "mac/platform/status_tip.h"

namespace kst::mac::headless {
namespace {

using std::chrono::milliseconds;

class EffectsTest : public ::testing::Test {
 protected:
  EffectsTest() {
    Driver::Shared().SetSink(
        [this](const std::string& line) { lines_.push_back(line); });
  }
  ~EffectsTest() override {
    Driver::Shared().SetSink(
        [](const std::string& line) { std::fputs(line.c_str(), stdout); });
  }
  std::vector<std::string> lines_;
};

// A program is printed, never run: the world stands in for the system.
TEST_F(EffectsTest, AProgramIsPrintedNotRun) {
  platform::Spawn("/usr/bin/pkill", {"-f", "universalAccessAuthWarn"});
  EXPECT_EQ(lines_, std::vector<std::string>{
                        R"({"args":["-f","universalAccessAuthWarn"],)"
                        R"("effect":"spawn","path":"\/usr\/bin\/pkill"})"
                        "\n"});
}

TEST_F(EffectsTest, TheTipShowsUnderTheStatusItemAndClosesItself) {
  // No status item, no tip.
  EXPECT_FALSE(platform::ShowStatusTip("t", "x", milliseconds(10)));
  EXPECT_TRUE(lines_.empty());

  platform::MakeStatusItem();
  ASSERT_TRUE(platform::ShowStatusTip("Kestrine lives up here.", "Hold ⌥",
                                      milliseconds(50)));
  ASSERT_TRUE(RunMainUntil([&] { return lines_.size() == 2; },
                           std::chrono::seconds(10)));
  EXPECT_EQ(lines_[0], R"({"closeAfterMs":50,"effect":"tip","text":"Hold ⌥",)"
                       R"("title":"Kestrine lives up here."})"
                       "\n");
  EXPECT_EQ(lines_[1], "{\"effect\":\"tipClosed\"}\n");

  // A tip shown over another closes once, at its own time: the first one's
  // timer closes nothing.
  lines_.clear();
  const auto shown = std::chrono::steady_clock::now();
  ASSERT_TRUE(platform::ShowStatusTip("a", "1", milliseconds(30)));
  ASSERT_TRUE(platform::ShowStatusTip("b", "2", milliseconds(300)));
  ASSERT_TRUE(RunMainUntil([&] { return lines_.size() == 3; },
                           std::chrono::seconds(10)));
  EXPECT_GE(std::chrono::steady_clock::now() - shown, milliseconds(300));
  EXPECT_EQ(lines_[2], "{\"effect\":\"tipClosed\"}\n");
}

}  // namespace
}  // namespace kst::mac::headless
