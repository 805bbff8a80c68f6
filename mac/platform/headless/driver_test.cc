/*
 * Tests the driver together with the main queue, the clock and the permissions it acts on, and the
 * queues on their own. The driver tests install a world, feed a local Driver and compare the
 * effects or the world that results. World and clock are shared by the whole process, so each test
 * that changes them puts them back at its end.
 */
#include "mac/platform/headless/driver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "js/json.h"
#include "mac/platform/accessibility.h"
#include "mac/platform/clock.h"
#include "mac/platform/dispatch.h"
#include "mac/platform/headless/headless.h"
#include "mac/platform/headless/world.h"
#include "mac/platform/screen_capture.h"

namespace kst::mac::headless {
namespace {

using std::chrono::milliseconds;

// The events are listed out of time order on purpose. The two at 20 must keep their listed order,
// so the clock jump precedes the second tap.
TEST(DriverTest, FeedsTheWorldsEventsInTimeOrderAndPrintsEffects) {
  auto world = ParseWorld(R"({"events": [
    {"at": 40, "type": "tap", "n": 3},
    {"at": 0, "type": "tap", "n": 1},
    {"at": 20, "type": "clock", "advance": 3600000},
    {"at": 20, "type": "tap", "n": 2},
    {"at": 50, "type": "nobody/handles"}
  ]})");
  ASSERT_TRUE(world) << world.error().message();
  SetWorld(*world);

  Driver driver;
  std::vector<std::string> lines;
  // The sink replaces standard output and collects each line with its newline.
  driver.SetSink([&](const std::string& line) { lines.push_back(line); });
  const platform::Time before = platform::Now();
  std::vector<platform::Time> seen_at;
  driver.On("tap", [&](const js::Object& event) {
    seen_at.push_back(platform::Now());
    driver.Emit(js::NewObject("effect", "tapped", "n", event.Get("n")));
  });
  driver.Start();
  // Five events give four lines, because the clock event prints nothing. The unhandled event at 50
  // comes last, so once its line is there no queued task still refers to the local driver.
  ASSERT_TRUE(RunMainUntil([&] { return lines.size() == 4; },
                           std::chrono::seconds(10)));
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                "{\"effect\":\"tapped\",\"n\":1}\n",
                "{\"effect\":\"tapped\",\"n\":2}\n",
                "{\"effect\":\"tapped\",\"n\":3}\n",
                "{\"effect\":\"unhandled\",\"type\":\"nobody\\/handles\"}\n",
            }));
  // The clock event came before the second tap: the wall clock jumped an
  // hour between the first tap and the second.
  ASSERT_EQ(seen_at.size(), 3u);
  // The first tap ran before the jump, so only the short real time since `before` has passed.
  EXPECT_LT(seen_at[0] - before, std::chrono::minutes(1));
  EXPECT_GE(seen_at[1] - before, std::chrono::hours(1));
  // Takes back the hour that the clock event added, so later tests see the usual time.
  AdvanceClock(-std::chrono::hours(1));
  SetWorld(World{});
}

// The user changes permissions in System Settings: each one named takes
// its new value, the others keep theirs.
TEST(DriverTest, PermissionsChangeAsTheDriverSays) {
  auto world = ParseWorld(
      R"({"permissions": {"accessibility": false, "screenRecording": false}})");
  ASSERT_TRUE(world) << world.error().message();
  SetWorld(*world);
  ASSERT_FALSE(platform::AXProcessTrusted());
  Driver driver;
  // "yes" is not a boolean, so "eventTap" must be ignored and stay absent from the permissions
  // checked below.
  driver.Feed(js::NewObject("type", "permissions", "accessibility", true,
                            "eventTap", "yes"));
  EXPECT_TRUE(platform::AXProcessTrusted());
  EXPECT_FALSE(platform::PreflightScreenCaptureAccess());
  EXPECT_EQ(js::Stringify(CurrentWorld()->permissions),
            R"({"accessibility":true,"screenRecording":false})");
  // A second event builds on the result of the first: accessibility is not named here and stays
  // granted.
  driver.Feed(js::NewObject("type", "permissions", "screenRecording", true));
  EXPECT_TRUE(platform::PreflightScreenCaptureAccess());
  // The world the test started from is untouched.
  EXPECT_EQ(js::Stringify(world->permissions),
            R"({"accessibility":false,"screenRecording":false})");
  SetWorld(World{});
}

// The later timer is registered first, so the expected order can come only from due times. The two
// plain tasks are due at once and run before both timers, in the order they were posted.
TEST(DispatchTest, MainQueueKeepsOrderAndTimersFallDue) {
  std::vector<int> order;
  platform::OnMainAfter(milliseconds(30), [&] { order.push_back(4); });
  platform::OnMainAfter(milliseconds(10), [&] { order.push_back(3); });
  platform::OnMain([&] { order.push_back(1); });
  platform::OnMain([&] { order.push_back(2); });
  ASSERT_TRUE(RunMainUntil([&] { return order.size() == 4; },
                           std::chrono::seconds(10)));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
}

// The vectors need no lock: the queue runs one task at a time, and its destructor waits for all 50
// before this thread reads them.
TEST(DispatchTest, SerialQueueRunsInOrderOffTheCallingThread) {
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  {
    platform::SerialQueue queue("test.serial");
    for (int i = 0; i < 50; ++i) {
      queue.Async([&, i] {
        order.push_back(i);
        threads.push_back(std::this_thread::get_id());
      });
    }
  }  // waits for the tasks
  ASSERT_EQ(order.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
  // Checks the thread of the first task, which must not be the one that posted it.
  EXPECT_NE(threads.front(), std::this_thread::get_id());
}

}  // namespace
}  // namespace kst::mac::headless
