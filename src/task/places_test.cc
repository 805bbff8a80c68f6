#include "task/places.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace kst::task {
namespace {

TEST(Places, NeverTakenPastTheBoundAndFreeAgainOnceGivenBack) {
  struct Row {
    std::string name;
    int bound;
    std::vector<size_t> up_to;  // TakeUpTo in turn, from none taken
    std::vector<int> want;      // what each took
  };
  const Row rows[] = {
      {"none at all", 0, {1, 5}, {0, 0}},
      {"one", 1, {0, 1, 1}, {0, 1, 0}},
      {"more than are free", 3, {2, 2, 2}, {2, 1, 0}},
      {"exactly what is free", 4, {4, 1}, {4, 0}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Places places(row.bound);
    for (size_t i = 0; i < row.up_to.size(); ++i) {
      EXPECT_EQ(places.TakeUpTo(row.up_to[i]), row.want[i]) << i;
    }
    EXPECT_EQ(places.Taken(), row.bound);
    EXPECT_EQ(places.Free(), 0);
    EXPECT_FALSE(places.TryTake());
    if (row.bound == 0) continue;
    // One given back is one free, taken once.
    places.Give();
    EXPECT_EQ(places.Free(), 1);
    EXPECT_TRUE(places.TryTake());
    EXPECT_FALSE(places.TryTake());
    for (int i = 0; i < row.bound; ++i) places.Give();
    EXPECT_EQ(places.Taken(), 0);
    EXPECT_EQ(places.Most(), row.bound);
    EXPECT_EQ(places.Bound(), row.bound);
  }
}

TEST(Places, ThreadsTakingAndGivingAtOnceNeverHoldMoreThanTheBound) {
  // Many threads take and give back as fast as they can, some one place
  // at a time, some several: those holding places, counted apart, are
  // never more than the bound, and every place comes back.
  constexpr int kBound = 3;
  constexpr int kThreads = 8;
  constexpr int kRounds = 20000;
  Places places(kBound);
  std::atomic<int> held = 0, most_held = 0;
  auto hold = [&](int n) {
    const int now = held += n;
    int seen = most_held.load();
    while (now > seen && !most_held.compare_exchange_weak(seen, now)) {
    }
    held -= n;
    for (int i = 0; i < n; ++i) places.Give();
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        if (t % 2 == 0) {
          if (places.TryTake()) hold(1);
        } else {
          hold(places.TakeUpTo(2));
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_LE(most_held, kBound);
  EXPECT_LE(places.Most(), kBound);
  EXPECT_GE(places.Most(), 1);
  EXPECT_EQ(places.Taken(), 0);
}

TEST(PlacesDeathTest, APlaceGivenBackThatWasNeverTakenStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Places places(2);
        (void)places.TryTake();
        places.Give();
        places.Give();
      },
      "a place given back that was never taken");
}

}  // namespace
}  // namespace kst::task
