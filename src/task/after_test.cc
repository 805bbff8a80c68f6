#include "task/after.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "task/runtime.h"
#include "task/test_after.h"
#include "testkit/testkit.h"

namespace kst::task {
namespace {

using std::chrono::milliseconds;

TEST(AfterTest, FiresOnceUnlessStoppedFirst) {
  Runtime rt;
  struct Case {
    std::string name;
    After after;
  };
  const Case cases[] = {
      {"runtime", RuntimeAfter(rt)},
      {"threads", ThreadAfter()},
  };
  for (const Case& c : cases) {
    auto fired = std::make_shared<std::atomic<int>>(0);
    const std::function<bool()> stop =
        c.after(milliseconds(1), [fired] { ++*fired; });
    ASSERT_TRUE(testkit::WaitUntil([&] { return *fired == 1; })) << c.name;
    EXPECT_FALSE(stop()) << c.name << ": stopped once fired";

    // A stopped timer never fires, however long it is waited for; a later
    // one on the same timers shows when that would have been. The stop
    // comes at once, but a loaded machine under a sanitizer may take a
    // while to get there: half a second is the margin.
    auto stopped_fired = std::make_shared<std::atomic<int>>(0);
    const std::function<bool()> stopped =
        c.after(milliseconds(500), [stopped_fired] { ++*stopped_fired; });
    EXPECT_TRUE(stopped()) << c.name;
    EXPECT_FALSE(stopped()) << c.name << ": stopped twice";
    auto later = std::make_shared<std::atomic<int>>(0);
    (void)c.after(milliseconds(1000), [later] { ++*later; });
    ASSERT_TRUE(testkit::WaitUntil([&] { return *later == 1; })) << c.name;
    EXPECT_EQ(*stopped_fired, 0) << c.name;
    EXPECT_EQ(*fired, 1) << c.name;
  }
}

TEST(AfterTest, WaitOutReturnsWhenItsTimerFires) {
  ManualTimers timers;
  std::future<void> waiting = std::async(std::launch::async, [&timers] {
    WaitOut(timers.after(), milliseconds(1500));
  });
  ASSERT_TRUE(testkit::WaitUntil([&] { return timers.Pending().size() == 1; }));
  EXPECT_EQ(waiting.wait_for(milliseconds(0)), std::future_status::timeout);
  EXPECT_EQ(timers.FireNext(), milliseconds(1500));
  waiting.get();
  EXPECT_TRUE(timers.Pending().empty());
}

TEST(AfterTest, WaitOutEndsWhenItsTimerIsDroppedUnfired) {
  // A runtime stops its pending timers at its end: a wait on one of them
  // must not outlast it.
  const After dropping = [](milliseconds, std::function<void()>) {
    return std::function<bool()>([] { return false; });
  };
  WaitOut(dropping, std::chrono::hours(1));
  std::optional<Runtime> rt(std::in_place);
  std::atomic<bool> armed = false;
  const After runtime = RuntimeAfter(*rt);
  std::future<void> waiting = std::async(std::launch::async, [&] {
    WaitOut(
        [&](milliseconds d, std::function<void()> fire) {
          std::function<bool()> stop = runtime(d, std::move(fire));
          armed = true;
          return stop;
        },
        std::chrono::hours(1));
  });
  ASSERT_TRUE(testkit::WaitUntil([&] { return armed.load(); }));
  rt.reset();
  EXPECT_EQ(waiting.wait_for(testkit::kPatience), std::future_status::ready);
}

}  // namespace
}  // namespace kst::task
