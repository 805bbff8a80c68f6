#include "task/runtime.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/limits.h"
#include "task/mutex.h"
#include "task/test_deadline.h"
#include "testkit/testkit.h"

namespace kst::task {
namespace {

using namespace std::chrono;
using testing::ElementsAre;
using testkit::WaitUntil;

// The failures a runtime reports, in order.
class Failures {
 public:
  Runtime::FailureSink sink() {
    return [this](const std::string& text) {
      MutexLock l(&mu_);
      texts_.push_back(text);
    };
  }
  std::vector<std::string> texts() const {
    MutexLock l(&mu_);
    return texts_;
  }

 private:
  mutable Mutex mu_;
  std::vector<std::string> texts_ GUARDED_BY(mu_);
};

// Whether another thread could take the hub lock at this moment.
bool LockIsFree(Runtime& rt) {
  bool free = false;
  std::thread([&] {
    if (rt.mu().TryLock()) {
      rt.mu().Unlock();
      free = true;
    }
  }).join();
  return free;
}

TEST(Runtime, RunOfATaskThatNeverBlocksReturnsAfterItEnded) {
  Failures log;
  Runtime rt(log.sink());
  bool ended = false;
  rt.Run([&] {
    rt.AssertHeld();
    std::this_thread::sleep_for(50ms);  // busy with the lock held
    ended = true;
  });
  EXPECT_TRUE(ended);
  EXPECT_TRUE(LockIsFree(rt));
}

TEST(Runtime, RunReturnsAtTheFirstBlockAndABlockedTaskLetsAnotherRun) {
  Failures log;
  Runtime rt(log.sink());
  OneShot gate;
  std::atomic<int> blocks_done = 0;
  std::atomic<bool> second_ran = false;
  rt.Run([&] {
    rt.AssertHeld();
    rt.Block([&] { gate.Wait(); });
    ++blocks_done;
    rt.Block([] {});  // a second block wakes nobody
    ++blocks_done;
  });
  EXPECT_EQ(blocks_done, 0);
  EXPECT_TRUE(LockIsFree(rt));

  rt.Run([&] {
    rt.AssertHeld();
    second_ran = true;
  });
  EXPECT_TRUE(second_ran);
  EXPECT_EQ(blocks_done, 0);

  gate.Fire();
  EXPECT_TRUE(WaitUntil([&] { return blocks_done == 2; }));
}

TEST(Runtime, RunHereRunsOnTheCallersThreadAndHandsOnAtTheFirstBlock) {
  struct Row {
    std::string name;
    bool blocks;
    bool hand_on;  // what on_block answers
    bool want;     // what RunHere returns
  };
  const Row rows[] = {
      {"never blocks", false, true, true},
      {"blocks, the caller's work goes elsewhere", true, true, false},
      {"blocks, the caller's work cannot go elsewhere", true, false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Failures log;
    Runtime rt(log.sink());
    const std::thread::id caller = std::this_thread::get_id();
    std::thread::id ran_on, on_block_ran_on;
    bool ended = false, ended_at_block = true, free_at_block = false;
    std::thread other;
    OneShot released;
    const bool got = rt.RunHere(
        [&] {
          rt.AssertHeld();
          ran_on = std::this_thread::get_id();
          if (row.blocks) rt.Block([&] { released.Wait(); });
          ended = true;
        },
        [&] {
          on_block_ran_on = std::this_thread::get_id();
          ended_at_block = ended;
          free_at_block = LockIsFree(rt);
          // Another task gets the lock while this one waits; it lets this
          // one go on.
          other = std::thread([&] {
            rt.Run([&] {
              rt.AssertHeld();
              released.Fire();
            });
          });
          return row.hand_on;
        });
    EXPECT_EQ(got, row.want);
    EXPECT_TRUE(ended);
    EXPECT_EQ(ran_on, caller);
    if (row.blocks) {
      EXPECT_EQ(on_block_ran_on, caller);
      EXPECT_FALSE(ended_at_block);
      EXPECT_TRUE(free_at_block);
      other.join();
    } else {
      EXPECT_EQ(on_block_ran_on, std::thread::id());
    }
    EXPECT_TRUE(LockIsFree(rt));
    EXPECT_TRUE(log.texts().empty());
  }
}

TEST(Runtime, EveryKindOfTaskTakesAnIdleThreadOfThePool) {
  // What the tasks touch is made before the runtime, so that it outlives
  // the repeating task, which may still tick while the test ends.
  Failures log;
  Mutex mu;
  std::vector<std::thread::id> threads;
  std::atomic<bool> ticked = false;
  Runtime rt(log.sink());
  auto note = [&] {
    MutexLock l(&mu);
    threads.push_back(std::this_thread::get_id());
  };
  auto noted = [&](size_t n) {
    return WaitUntil([&] {
      MutexLock l(&mu);
      // Counted once the thread that ran it waits for a job again.
      return threads.size() == n && rt.pool().Idle() == 1;
    });
  };
  rt.Run([&] {
    rt.AssertHeld();
    note();
  });
  ASSERT_TRUE(noted(1));
  rt.Later([&] { note(); });
  ASSERT_TRUE(noted(2));
  rt.After(1ms, [&] { note(); });
  ASSERT_TRUE(noted(3));
  (void)rt.Async([&]() -> Result<js::Value> {
    note();
    return js::Value();
  });
  ASSERT_TRUE(noted(4));
  rt.Every(1ms, [&] {
    if (!ticked.exchange(true)) note();
  });
  ASSERT_TRUE(noted(5));
  MutexLock l(&mu);
  for (const std::thread::id& id : threads) EXPECT_EQ(id, threads[0]);
}

TEST(Runtime, SleepGivesTheLockUp) {
  Failures log;
  Runtime rt(log.sink());
  std::atomic<bool> slept = false;
  nanoseconds sleep_took{};
  rt.Run([&] {
    rt.AssertHeld();
    const auto start = steady_clock::now();
    rt.Sleep(1500ms);
    sleep_took = steady_clock::now() - start;
    slept = true;
  });
  bool second_ran_during_sleep = false;
  rt.Run([&] {
    rt.AssertHeld();
    second_ran_during_sleep = !slept;
  });
  EXPECT_TRUE(second_ran_during_sleep);
  ASSERT_TRUE(WaitUntil([&] { return slept.load(); }));
  EXPECT_GE(sleep_took, 1500ms);
}

TEST(Runtime, FailingTaskFreesTheLockAndIsReportedOnce) {
  struct Row {
    std::string name;
    std::function<Status(Runtime&)> body;
    std::string want;  // the failure's text
    bool blocks;
  };
  const Row rows[] = {
      {"throws", [](Runtime&) -> Status { throw std::runtime_error("boom"); },
       "boom", false},
      {"throws after blocking",
       [](Runtime& rt) -> Status {
         rt.AssertHeld();
         rt.Sleep(1ms);
         throw std::logic_error("half-way");
       },
       "half-way", true},
      {"returns an error",
       [](Runtime&) -> Status { return Fail("handler gave up"); },
       "handler gave up", false},
      {"throws a non-exception", [](Runtime&) -> Status { throw 7; },
       "unknown failure", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Failures log;
    Runtime rt(log.sink());
    rt.Run([&] { return row.body(rt); });
    // Reported after the lock is given back, and before Run returns when
    // the task fails without blocking first.
    if (!row.blocks) {
      EXPECT_EQ(log.texts().size(), 1u);
    }
    ASSERT_TRUE(WaitUntil([&] { return !log.texts().empty(); }));
    const std::vector<std::string> lines = log.texts();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], row.want);
    EXPECT_TRUE(LockIsFree(rt));

    bool next_ran = false;
    rt.Run([&] {
      rt.AssertHeld();
      next_ran = true;
    });
    EXPECT_TRUE(next_ran);
    EXPECT_EQ(log.texts().size(), 1u);
  }
}

TEST(Runtime, BlockTakesTheLockBackAlsoWhenTheCallFails) {
  Failures log;
  Runtime rt(log.sink());
  std::string caught;
  bool free_in_catch = true;
  int value = 0;
  Result<int> failed;
  Status ok = Fail("not set");
  std::atomic<bool> done = false;
  rt.Run([&] {
    rt.AssertHeld();
    try {
      rt.Block([]() -> int { throw std::runtime_error("call failed"); });
    } catch (const std::exception& e) {
      rt.AssertHeld();
      caught = e.what();
      free_in_catch = LockIsFree(rt);
    }
    value = rt.Block([] { return 42; });
    failed = rt.BlockErr([]() -> Result<int> { return Fail("no route"); });
    ok = rt.BlockErr([]() -> Status { return {}; });
    done = true;
  });
  ASSERT_TRUE(WaitUntil([&] { return done.load(); }));
  EXPECT_EQ(caught, "call failed");
  EXPECT_FALSE(free_in_catch);
  EXPECT_EQ(value, 42);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "no route");
  EXPECT_TRUE(ok.has_value());
  EXPECT_TRUE(log.texts().empty());
}

TEST(Future, FirstSettleWins) {
  struct Row {
    Result<js::Value> first;
    Result<js::Value> second;
  };
  const Row rows[] = {
      {js::Value("chosen"), Fail("late error")},
      {Fail("browser did not answer"), js::Value(1)},
      {js::Value(), js::Value(2)},
  };
  Failures log;
  Runtime rt(log.sink());
  for (const Row& row : rows) {
    Future f;
    Future same = f;
    EXPECT_FALSE(f.Settled());
    EXPECT_TRUE(f.Settle(row.first));
    EXPECT_TRUE(same.Settled());
    EXPECT_FALSE(same.Settle(row.second));
    Result<js::Value> got;
    rt.Run([&] {
      rt.AssertHeld();
      got = rt.Wait(f);
    });
    ASSERT_EQ(got.has_value(), row.first.has_value());
    if (got) {
      EXPECT_EQ(*got, *row.first);
    } else {
      EXPECT_EQ(got.error().message(), row.first.error().message());
    }
  }
}

TEST(Runtime, WaitKeepsTheLockOnASettledFutureAndGivesItUpOtherwise) {
  Failures log;
  Runtime rt(log.sink());
  Future settled;
  settled.Settle(js::Value("ready"));
  Future unsettled;
  std::atomic<bool> other_ran = false;
  bool other_ran_before_settled_wait = true;
  Result<js::Value> first, second;
  std::atomic<bool> done = false;
  rt.Run([&] {
    rt.AssertHeld();
    rt.Later([&] {
      rt.AssertHeld();
      other_ran = true;
      unsettled.Settle(js::Value("from the other task"));
    });
    // Hold the lock a while so that the other task is waiting for it.
    std::this_thread::sleep_for(100ms);
    first = rt.Wait(settled);
    other_ran_before_settled_wait = other_ran;
    second = rt.Wait(unsettled);
    done = true;
  });
  ASSERT_TRUE(WaitUntil([&] { return done.load(); }));
  EXPECT_FALSE(other_ran_before_settled_wait);
  EXPECT_EQ(first, js::Value("ready"));
  EXPECT_EQ(second, js::Value("from the other task"));
}

TEST(Runtime, AsyncCarriesValueErrorAndFailure) {
  struct Row {
    std::string name;
    std::function<Result<js::Value>(Runtime&)> fn;
    Result<js::Value> want;
    size_t failures;
  };
  const Row rows[] = {
      {"value after a block",
       [](Runtime& rt) -> Result<js::Value> {
         rt.AssertHeld();
         rt.Sleep(20ms);
         return js::Value(42);
       },
       js::Value(42), 0},
      {"error", [](Runtime&) -> Result<js::Value> { return Fail("no luck"); },
       Fail("no luck"), 0},
      {"failure",
       [](Runtime&) -> Result<js::Value> {
         throw std::runtime_error("async boom");
       },
       Fail("async boom"), 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Failures log;
    Runtime rt(log.sink());
    Result<js::Value> got;
    std::atomic<bool> done = false;
    rt.Run([&] {
      rt.AssertHeld();
      Future f = rt.Async([&] { return row.fn(rt); });
      got = rt.Wait(f);
      done = true;
    });
    ASSERT_TRUE(WaitUntil([&] { return done.load(); }));
    ASSERT_EQ(got.has_value(), row.want.has_value());
    if (got) {
      EXPECT_EQ(*got, *row.want);
    } else {
      EXPECT_EQ(got.error().message(), row.want.error().message());
    }
    // The waiter may see the failure before the task's base has reported it.
    EXPECT_TRUE(WaitUntil([&] { return log.texts().size() == row.failures; }));
    if (row.failures > 0) {
      EXPECT_THAT(log.texts(), ElementsAre("async boom"));
    }
  }
}

TEST(Runtime, SettledWithinReturnsWhenAllAreSettledOrAtItsLimit) {
  Failures log;
  Runtime rt(log.sink());
  Future a, b, never, late;
  a.Settle(js::Value(1));
  b.Settle(Fail("x"));
  nanoseconds settled_took{}, empty_took{}, never_took{}, late_took{};
  bool never_settled = true;
  std::atomic<bool> done = false;
  rt.Run([&] {
    rt.AssertHeld();
    auto start = steady_clock::now();
    rt.SettledWithin(5s, {a, b});
    settled_took = steady_clock::now() - start;

    start = steady_clock::now();
    rt.SettledWithin(5s, {});
    empty_took = steady_clock::now() - start;

    start = steady_clock::now();
    rt.SettledWithin(300ms, {a, never});
    never_took = steady_clock::now() - start;
    never_settled = never.Settled();

    // Settling needs the lock, so this returns early only if the wait
    // gives the lock up.
    rt.Later([&] {
      rt.AssertHeld();
      late.Settle(js::Value("late"));
    });
    start = steady_clock::now();
    rt.SettledWithin(60s, {a, late});
    late_took = steady_clock::now() - start;
    done = true;
  });
  ASSERT_TRUE(WaitUntil([&] { return done.load(); }, 90s));
  EXPECT_LT(settled_took, 1s);
  EXPECT_LT(empty_took, 1s);
  EXPECT_GE(never_took, 300ms);
  EXPECT_LT(never_took, 5s);
  EXPECT_FALSE(never_settled);
  EXPECT_LT(late_took, 30s);
  EXPECT_TRUE(late.Settled());
}

TEST(Runtime, AfterRunsOnceAsATaskUnlessStoppedInTime) {
  std::atomic<bool> stopped_ran = false;
  std::atomic<int> fired = 0;
  nanoseconds fired_after{};
  {
    Failures log;
    Runtime rt(log.sink());
    Timer stopped = rt.After(100ms, [&] { stopped_ran = true; });
    EXPECT_TRUE(stopped.Stop());
    EXPECT_FALSE(stopped.Stop());

    const auto start = steady_clock::now();
    Timer timer = rt.After(200ms, [&] {
      rt.AssertHeld();
      fired_after = steady_clock::now() - start;
      ++fired;
    });
    ASSERT_TRUE(WaitUntil([&] { return fired == 1; }));
    EXPECT_FALSE(timer.Stop());
    EXPECT_FALSE(Timer().Stop());
  }
  // The runtime's end waited for every task it had started.
  EXPECT_FALSE(stopped_ran);
  EXPECT_EQ(fired, 1);
  EXPECT_GE(fired_after, 200ms);
}

TEST(Runtime, EveryKeepsItsPhaseWhileRunsBlock) {
  constexpr auto kInterval = 400ms;
  constexpr auto kHold = 150ms;  // each run holds the lock this long first
  Mutex mu;
  std::vector<nanoseconds> starts;
  int running = 0, most_running = 0;
  Failures log;
  Runtime rt(log.sink());
  const auto t0 = steady_clock::now();
  rt.Every(kInterval, [&] {
    rt.AssertHeld();
    {
      MutexLock l(&mu);
      if (starts.size() >= 4) return;
      starts.push_back(steady_clock::now() - t0);
      most_running = std::max(most_running, ++running);
    }
    std::this_thread::sleep_for(kHold);
    rt.Sleep(1500ms);
    MutexLock l(&mu);
    --running;
  });
  ASSERT_TRUE(WaitUntil([&] {
    MutexLock l(&mu);
    return starts.size() == 4;
  }));
  MutexLock l(&mu);
  for (size_t k = 0; k < starts.size(); ++k) {
    EXPECT_GE(starts[k], (k + 1) * kInterval - 1ms) << "run " << k + 1;
  }
  // Ticks timed from the end of each run's first step would drift by
  // kHold a run: the fourth would start 600 ms late.
  EXPECT_LT(starts[3], 4 * kInterval + 500ms);
  EXPECT_GE(most_running, 2);
}

TEST(Runtime, TasksWaitingForTheLockTakeAFewRunnersNotAThreadEach) {
  // While one task holds the lock, thousands are started: they wait in
  // the runtime's queue, not each on a thread of its own, and all run
  // once the lock is free.
  constexpr int kTasks = 2000;
  Failures log;
  Runtime rt(log.sink());
  rt.Run([&] { rt.AssertHeld(); });  // one runner's thread from here on
  const int before = testkit::ThreadCount();
  std::atomic<bool> holding = false, release = false;
  rt.Later([&] {
    rt.AssertHeld();
    holding = true;
    while (!release) std::this_thread::yield();
  });
  ASSERT_TRUE(WaitUntil([&] { return holding.load(); }));
  std::atomic<int> ran = 0;
  for (int i = 0; i < kTasks; ++i) {
    rt.Later([&] {
      rt.AssertHeld();
      ++ran;
    });
  }
  EXPECT_LE(testkit::ThreadCount() - before, kRunners + 4);
  release = true;
  EXPECT_TRUE(WaitUntil([&] { return ran == kTasks; }));
  EXPECT_LE(testkit::ThreadCount() - before, kRunners + 4);
  // The runners themselves, without room for a few more.
  EXPECT_EQ(rt.runners().MostRunning(), kRunners);
  EXPECT_TRUE(log.texts().empty());
}

TEST(Runtime, WorkThatWaitsGivesItsRunnerUpSoWhatIsQueuedStillRuns) {
  // Three times as many as there are runners wait for a gate that only
  // work queued behind them opens: each gives its place up as it waits,
  // or none of it would ever end.
  constexpr int kWaiting = 3 * kRunners;
  struct Row {
    std::string name;
    // Starts one that waits for `gate`, counting `ended` when it goes on.
    std::function<void(Runtime&, OneShot&, std::atomic<int>&)> start;
  };
  const Row rows[] = {
      {"a task blocked in a blocking call",
       [](Runtime& rt, OneShot& gate, std::atomic<int>& ended) {
         rt.Later([&] {
           rt.AssertHeld();
           rt.Block([&] { gate.Wait(); });
           ++ended;
         });
       }},
      {"posted work waiting for a task of its own",
       [](Runtime& rt, OneShot& gate, std::atomic<int>& ended) {
         rt.Post(Runtime::Lane::kInput, [&] {
           rt.Run([&] {
             rt.AssertHeld();
             rt.Block([&] { gate.Wait(); });
           });
           gate.Wait();
           ++ended;
         });
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Failures log;
    OneShot gate;
    std::atomic<int> ended = 0;
    Runtime rt(log.sink());
    for (int i = 0; i < kWaiting; ++i) row.start(rt, gate, ended);
    rt.Later([&] {
      rt.AssertHeld();
      gate.Fire();
    });
    WaitOrEnd([&] { return ended == kWaiting; },
              "work that waits to give its runner up to the work queued "
              "behind it");
    EXPECT_TRUE(log.texts().empty());
  }
}

// Counts the posted jobs that run at once, and the most that ever did.
struct Concurrency {
  std::atomic<int> running = 0;
  std::atomic<int> most = 0;
  std::atomic<int> ended = 0;

  // A job that holds its place a while.
  std::move_only_function<void()> Job() {
    return [this] {
      const int now = ++running;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(50ms);
      --running;
      ++ended;
    };
  }
};

TEST(Runtime, PostedWorkRunsOnExactlyTheBoundOfRunnersAtOnce) {
  // More work than runners, posted at once: it runs on as many runners
  // as the bound allows, and never on more (a count of threads with
  // room for a few more would not see a bound grown by a few).
  constexpr int kJobs = 4 * kRunners;
  Failures log;
  Runtime rt(log.sink());
  Concurrency c;
  for (int i = 0; i < kJobs; ++i) rt.Post(Runtime::Lane::kTasks, c.Job());
  WaitOrEnd([&] { return c.ended == kJobs; }, "the posted work to end");
  EXPECT_EQ(c.most, kRunners);
  EXPECT_EQ(rt.runners().MostRunning(), kRunners);
}

TEST(Runtime, ThreadsThatGaveTheirPlacesUpTakeOnesBackOnlyWhereFree) {
  // Tasks blocked in a blocking call gave their places up. They come back
  // while every place is taken by work queued meanwhile: they end their
  // tasks, and leave that work to the runners that hold places.
  constexpr int kBlocked = 3 * kRunners;
  constexpr int kJobs = 4 * kRunners;
  Failures log;
  Runtime rt(log.sink());
  OneShot gate;
  std::atomic<int> blocked = 0, back = 0;
  for (int i = 0; i < kBlocked; ++i) {
    rt.Later([&] {
      rt.AssertHeld();
      ++blocked;
      rt.Block([&] { gate.Wait(); });
      ++back;
    });
  }
  WaitOrEnd([&] { return blocked == kBlocked; }, "the tasks to block");
  Concurrency c;
  for (int i = 0; i < kJobs; ++i) rt.Post(Runtime::Lane::kInput, c.Job());
  gate.Fire();
  WaitOrEnd([&] { return back == kBlocked && c.ended == kJobs; },
            "the blocked tasks and the work queued behind them to end");
  EXPECT_LE(c.most, kRunners);
  EXPECT_LE(rt.runners().MostRunning(), kRunners);
}

TEST(Runtime, ARunThatWaitsWhileHoldingEveryPlaceGivesItsPlaceUp) {
  // Posted work fills every place, then each waits in Run for a task of
  // its own: each gives its place up as it waits, or no task would start.
  Failures log;
  Runtime rt(log.sink());
  std::atomic<int> in = 0, ran = 0, done = 0;
  for (int i = 0; i < kRunners; ++i) {
    rt.Post(Runtime::Lane::kInput, [&] {
      ++in;
      // Every place taken at once.
      (void)WaitUntil([&] { return in == kRunners; }, kHangLimit);
      rt.Run([&] {
        rt.AssertHeld();
        ++ran;
      });
      ++done;
    });
  }
  WaitOrEnd([&] { return done == kRunners; },
            "the tasks of Runs that waited while holding every runner place");
  EXPECT_EQ(ran, kRunners);
}

// How many of the flood's jobs run before a descriptor's work is a count
// of what ran while the runner that took it from the poller went on to
// queue it; where the runners outnumber the cores that runner may lose its
// core meanwhile for as long as the scheduler likes, while the others run
// on. So each test counts a few times and judges the fewest: a runner that
// looks at the poller only now and then is late every time.
constexpr int kTrials = 4;

TEST(Runtime, WhatADescriptorBringsTakesItsTurnWithAFloodOfTasks) {
  // While one task holds the lock, thousands more queue; then a watched
  // descriptor becomes readable. Its work runs after a few of the tasks
  // (the lanes take turns), not after all of them.
  constexpr int kTasks = 2000;
  int fewest = kTasks;
  for (int trial = 0; trial < kTrials; ++trial) {
    SCOPED_TRACE(trial);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    Failures log;
    {
      Runtime rt(log.sink());
      std::atomic<bool> holding = false, release = false, input_ran = false;
      std::atomic<int> tasks_ran = 0;
      int ran_before_input = -1;
      rt.Later([&] {
        rt.AssertHeld();
        holding = true;
        while (!release) std::this_thread::yield();
      });
      WaitOrEnd([&] { return holding.load(); }, "the task that holds the lock");
      for (int i = 0; i < kTasks; ++i) {
        rt.Later([&] {
          rt.AssertHeld();
          ++tasks_ran;
        });
      }
      ASSERT_TRUE(rt.WhenReadable(fds[0], [&] {
        ran_before_input = tasks_ran;
        input_ran = true;
      }));
      ASSERT_EQ(write(fds[1], "x", 1), 1);
      release = true;
      WaitOrEnd([&] { return input_ran && tasks_ran == kTasks; },
                "the tasks and the descriptor's work");
      fewest = std::min(fewest, ran_before_input);
    }
    close(fds[0]);
    close(fds[1]);
  }
  EXPECT_LT(fewest, 100) << "tasks that ran before it, the fewest of "
                         << kTrials << " runs";
}

// Input work that queues itself again at once, as a connection that
// always has another request ready does, until `stop`.
struct Flood {
  Runtime& rt;
  std::atomic<bool>& stop;
  std::atomic<int>& ran;
  void operator()() const {
    ++ran;
    if (!stop) rt.Post(Runtime::Lane::kInput, Flood(*this));
  }
};

TEST(Runtime, WhatADescriptorBringsTakesItsTurnWithAFloodOfInput) {
  // Every runner is busy with input work that queues itself again, and
  // nobody waits in the poller; then a watched descriptor becomes
  // readable. Its work takes its turn with the flood's, after a few of
  // its jobs, not once the flood has stopped.
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  Failures log;
  std::atomic<bool> stop = false, input_ran = false;
  std::atomic<int> flood_ran = 0, ran_before_input = -1;
  int fewest = std::numeric_limits<int>::max();
  {
    Runtime rt(log.sink());
    // However the test ends, the flood stops before the runtime's end,
    // which waits for it.
    struct StopAtEnd {
      std::atomic<bool>& stop;
      ~StopAtEnd() { stop = true; }
    } stop_at_end{stop};
    for (int i = 0; i < 2 * kRunners; ++i) {
      rt.Post(Runtime::Lane::kInput, Flood{rt, stop, flood_ran});
    }
    ASSERT_TRUE(WaitUntil([&] { return rt.runners().Running() == kRunners; },
                          testkit::kSoon));
    for (int trial = 0; trial < kTrials; ++trial) {
      SCOPED_TRACE(trial);
      input_ran = false;
      ASSERT_TRUE(rt.WhenReadable(fds[0], [&] {
        ran_before_input = flood_ran.load();
        input_ran = true;
      }));
      ASSERT_EQ(write(fds[1], "x", 1), 1);
      // Counted once the byte is there: this thread too may lose its core
      // on the way out of write().
      const int flood_ran_before = flood_ran;
      ASSERT_TRUE(WaitUntil([&] { return input_ran.load(); }, testkit::kSoon))
          << "the descriptor's work waited for the flood to stop";
      fewest = std::min(fewest, ran_before_input - flood_ran_before);
      char byte;
      ASSERT_EQ(read(fds[0], &byte, 1), 1);
    }
    stop = true;
  }
  EXPECT_LT(fewest, 1000) << "flood jobs that ran before it, the fewest of "
                          << kTrials << " runs";
  close(fds[0]);
  close(fds[1]);
}

TEST(Lanes, EachLaneInTurnWhileBothHoldWork) {
  struct Row {
    std::string name;
    std::vector<std::pair<Lane, std::string>> pushed;
    std::vector<std::string> want;
  };
  const Row rows[] = {
      {"both",
       {{Lane::kTasks, "t1"},
        {Lane::kTasks, "t2"},
        {Lane::kTasks, "t3"},
        {Lane::kInput, "i1"},
        {Lane::kInput, "i2"}},
       {"t1", "i1", "t2", "i2", "t3"}},
      {"input first",
       {{Lane::kInput, "i1"}, {Lane::kInput, "i2"}, {Lane::kTasks, "t1"}},
       {"t1", "i1", "i2"}},
      {"tasks only",
       {{Lane::kTasks, "t1"}, {Lane::kTasks, "t2"}},
       {"t1", "t2"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Lanes lanes;
    std::vector<std::string> got;
    for (const auto& [lane, name] : row.pushed) {
      lanes.Push(lane, [&got, name] { got.push_back(name); });
    }
    while (!lanes.Empty()) lanes.Pop()();
    EXPECT_EQ(got, row.want);
  }
}

TEST(Runtime, WhenReadablePostsOnceTheDescriptorCanBeRead) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  Failures log;
  std::atomic<int> ran = 0;
  {
    // A fresh runtime: no runner runs, and none waits in the poller, so
    // the watch itself starts one to wait there.
    Runtime rt(log.sink());
    ASSERT_TRUE(rt.WhenReadable(fds[0], [&] { ++ran; }));
    // Watched once at a time.
    EXPECT_FALSE(rt.WhenReadable(fds[0], [] {}));
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    EXPECT_TRUE(WaitUntil([&] { return ran == 1; }, testkit::kSoon))
        << "the watch's work did not run: nobody looked at the poller";
    // A watch that never comes is dropped at the runtime's end.
    ASSERT_TRUE(rt.WhenReadable(fds[1], [&] { ran += 10; }));
  }
  EXPECT_EQ(ran, 1);
  close(fds[0]);
  close(fds[1]);
}

TEST(Runtime, WhatThePollerHandsOneRunnerRunsBesideItWherePlacesAreFree) {
  // The poller hands the runner waiting there several descriptors at once
  // (copies of one socket, made readable by one byte). It runs the first
  // itself and takes places for the rest, which run beside it rather than
  // one after another on it: each waits until all have started, for a few
  // seconds at most.
  constexpr int kReady = 4;
  static_assert(kReady <= kRunners);
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  std::vector<int> copies;
  for (int i = 0; i < kReady; ++i) {
    copies.push_back(fcntl(fds[0], F_DUPFD_CLOEXEC, 0));
    ASSERT_GE(copies.back(), 0);
  }
  Failures log;
  std::atomic<int> started = 0, together = 0, ended = 0;
  const auto deadline = steady_clock::now() + testkit::kSoon;
  {
    Runtime rt(log.sink());
    for (int fd : copies) {
      ASSERT_TRUE(rt.WhenReadable(fd, [&] {
        ++started;
        while (started < kReady && steady_clock::now() < deadline) {
          std::this_thread::sleep_for(1ms);
        }
        if (started == kReady) ++together;
        ++ended;
      }));
    }
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    WaitOrEnd([&] { return ended == kReady; }, "the descriptors' work to end");
    EXPECT_EQ(together, kReady)
        << "what the poller handed out ran one after another on one runner";
  }
  for (int fd : copies) close(fd);
  close(fds[0]);
  close(fds[1]);
}

// Deliberate misuses, which the analysis would reject.
void SleepOutsideATask(Runtime& rt) NO_THREAD_SAFETY_ANALYSIS { rt.Sleep(1ms); }
void WaitOutsideATask(Runtime& rt) NO_THREAD_SAFETY_ANALYSIS {
  Future f;
  f.Settle(js::Value(1));
  (void)rt.Wait(f);
}

TEST(RuntimeDeathTest, BlockingOutsideATaskOrRunInsideOneStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Runtime rt;
        SleepOutsideATask(rt);
      },
      "blocking call outside a task");
  EXPECT_DEATH(
      {
        Runtime rt;
        WaitOutsideATask(rt);
      },
      "outside a task");
  EXPECT_DEATH(
      {
        Runtime rt;
        rt.Run([&] { rt.Run([] {}); });
      },
      "Run called inside a task");
}

}  // namespace
}  // namespace kst::task
