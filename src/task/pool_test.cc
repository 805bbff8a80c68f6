/*
 * Drives the pool with jobs that fire or wait on one-shot events, then checks thread identity and
 * the pool's counts. A fired event shows only that the job got that far; its thread goes idle or
 * ends a little later, so the tests poll the counts with a patient wait.
 */
#include "task/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "task/one_shot.h"
#include "testkit/testkit.h"

namespace kst::task {
namespace {

using namespace std::chrono_literals;
using testkit::WaitUntil;

TEST(Pool, AnIdleThreadTakesTheNextJob) {
  Pool pool;
  std::thread::id first, second;
  OneShot first_done, second_done;
  ASSERT_TRUE(pool.Submit([&] {
    first = std::this_thread::get_id();
    first_done.Fire();
  }));
  first_done.Wait();
  // The job fires before its thread joins the idle list; submitting the second job sooner could
  // start a new thread.
  ASSERT_TRUE(WaitUntil([&] { return pool.Idle() == 1; }));
  ASSERT_TRUE(pool.Submit([&] {
    second = std::this_thread::get_id();
    second_done.Fire();
  }));
  second_done.Wait();
  EXPECT_EQ(first, second);
}

TEST(Pool, JobsThatWaitEachGetAThreadOfTheirOwn) {
  Pool pool;
  constexpr int kJobs = 8;
  OneShot gate;
  std::atomic<int> started = 0;
  for (int i = 0; i < kJobs; ++i) {
    ASSERT_TRUE(pool.Submit([&] {
      ++started;
      gate.Wait();
    }));
  }
  // Each job waits for the gate, so they all run at once or never.
  EXPECT_TRUE(WaitUntil([&] { return started == kJobs; }));
  gate.Fire();
  // An idle thread has finished its job, so none still uses the gate or the counter, which are
  // destroyed before the pool.
  EXPECT_TRUE(WaitUntil([&] { return pool.Idle() == kJobs; }));
}

TEST(Pool, IdleThreadsEndAfterTheIdleLimit) {
  Pool pool(50ms);
  OneShot done;
  ASSERT_TRUE(pool.Submit([&] { done.Fire(); }));
  done.Wait();
  EXPECT_TRUE(WaitUntil([&] { return pool.Threads() == 0; }));
  EXPECT_EQ(pool.Idle(), 0u);
  // A job after that gets a new thread.
  OneShot again;
  ASSERT_TRUE(pool.Submit([&] { again.Fire(); }));
  EXPECT_TRUE(again.WaitUntil(std::chrono::steady_clock::now() + 10s));
}

TEST(Pool, StopEndsIdleThreadsAndWaitWaitsForJobsStillRunning) {
  Pool pool;
  OneShot idle_done, gate;
  std::atomic<bool> late_ran = false;
  ASSERT_TRUE(pool.Submit([&] { idle_done.Fire(); }));
  idle_done.Wait();
  ASSERT_TRUE(WaitUntil([&] { return pool.Idle() == 1; }));
  ASSERT_TRUE(pool.Submit([&] { gate.Wait(); }));
  pool.Stop();
  EXPECT_EQ(pool.Idle(), 0u);
  // Jobs still come in after Stop, each on a thread that ends with it.
  ASSERT_TRUE(pool.Submit([&] { late_ran = true; }));
  // Another thread opens the gate, since this one blocks in Wait; the gate found fired afterwards
  // shows that Wait outlasted the held job.
  std::thread opener([&] {
    std::this_thread::sleep_for(100ms);
    gate.Fire();
  });
  pool.Wait();
  EXPECT_TRUE(gate.Fired());
  EXPECT_TRUE(late_ran);
  EXPECT_EQ(pool.Idle(), 0u);
  opener.join();
}

}  // namespace
}  // namespace kst::task
