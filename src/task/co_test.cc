/*
 * Drives coroutines through a live Runtime and checks what each step saw, on which side of a wait
 * it ran and who learned of its end. Most tests start a coroutine inside a task, let it reach an
 * unsettled future, then settle or drop that future from the test thread and wait on an atomic
 * flag. The flag is set last in the callback, so the plain variables written before it can be read
 * once it shows. The last tests exercise Future callbacks and the arrival-order Mutex directly,
 * without a runtime.
 */
#include "task/co.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/limits.h"
#include "task/mutex.h"
#include "task/runtime.h"
#include "task/test_deadline.h"
#include "testkit/testkit.h"

namespace kst::task {
namespace {

using namespace std::chrono;
using testing::ElementsAre;
using testkit::WaitUntil;

// What a coroutine saw, step by step (written under the hub lock, read
// once it is over).
struct Trace {
  std::vector<std::string> steps;
};

// Traces the outcome before testing it, so a failed future also leaves a second step, "got error".
// A failure is passed on unchanged; a value of 20 gives 40.
Co<Result<js::Value>> Twice(Runtime& rt, Future f, Trace* trace) {
  rt.AssertHeld();
  trace->steps.push_back("start");
  Result<js::Value> got = co_await rt.Await(f);
  rt.AssertHeld();
  trace->steps.push_back("got " + js::Str(got.value_or(js::Value("error"))));
  if (!got) co_return got;
  co_return js::Value(js::Number(*got) * 2);
}

// Adds one to what Twice gives, so the result shows that both bodies ran: 20 becomes 40, then 41.
// "inner done" is traced for failures as well.
Co<Result<js::Value>> Outer(Runtime& rt, Future f, Trace* trace) {
  rt.AssertHeld();
  Result<js::Value> inner = co_await Twice(rt, f, trace);
  trace->steps.push_back("inner done");
  if (!inner) co_return inner;
  co_return js::Value(js::Number(*inner) + 1);
}

// Ignores how the future settled: the throw follows either way, and always after the await, so it
// happens in the resumed part.
Co<void> Throws(Runtime& rt, Future f) {
  rt.AssertHeld();
  (void)co_await rt.Await(f);
  throw std::runtime_error("coroutine boom");
}

Co<Result<js::Value>> ThrowsInside(Runtime& rt, Future f) {
  // The exception is kept in the promise of Throws and thrown again by this co_await, so the
  // return below is not reached.
  co_await Throws(rt, f);
  co_return js::Value("never");
}

TEST(Co, AnAwaitEndsTheTaskAndTheRestRunsAsATaskOnceSettled) {
  Runtime rt([](const std::string&) {});
  Future f;
  Trace trace;
  std::atomic<bool> ended = false;
  Result<js::Value> result;
  rt.Run([&] {
    rt.AssertHeld();
    rt.Start(Outer(rt, f, &trace),
             [&](std::expected<Result<js::Value>, std::exception_ptr> r) {
               rt.AssertHeld();
               // Two layers: the outer expected carries an exception that escaped the coroutine,
               // the inner Result the value or failure it returned. Only the inner one is copied
               // here.
               result = *r;
               ended = true;
             });
  });
  // Run returned with the coroutine waiting: the lock is free and nothing
  // has run past the await.
  if (rt.mu().TryLock()) {
    // Must be given back, since the rest of the coroutine needs this lock after the settle.
    rt.mu().Unlock();
  } else {
    ADD_FAILURE() << "the lock is held";
  }
  EXPECT_THAT(trace.steps, ElementsAre("start"));
  EXPECT_FALSE(ended);

  f.Settle(js::Value(20));
  ASSERT_TRUE(WaitUntil([&] { return ended.load(); }));
  EXPECT_THAT(trace.steps, ElementsAre("start", "got 20", "inner done"));
  EXPECT_EQ(result, js::Value(41));
}

// Here the future has failed before the start, so no await suspends and the callback runs inside
// Start. That is why `ended` can be a plain local of the task, copied out right after Start
// returns.
TEST(Co, ASettledFutureAndAnEndWithoutWaitGoOnInTheSameTask) {
  Runtime rt([](const std::string&) {});
  Future f;
  f.Settle(Fail("no tab"));
  Trace trace;
  bool ended_before_start_returned = false;
  Result<js::Value> result;
  rt.Run([&] {
    rt.AssertHeld();
    bool ended = false;
    rt.Start(Outer(rt, f, &trace),
             [&](std::expected<Result<js::Value>, std::exception_ptr> r) {
               result = *r;
               ended = true;
             });
    ended_before_start_returned = ended;
  });
  EXPECT_TRUE(ended_before_start_returned);
  EXPECT_THAT(trace.steps, ElementsAre("start", "got error", "inner done"));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "no tab");
}

// Two coroutines wait on one gate and both throw. The one begun with Start hands the exception to
// its callback; the one begun with Async turns it into the failure of its future and also reports
// the text.
TEST(Co, AFailureGoesToTheOneWhoStartedItOrToTheFuturesWaiters) {
  struct Reported {
    task::Mutex mu;
    std::vector<std::string> texts GUARDED_BY(mu);
  } reported;
  // The report can come on a thread of the runtime while the test thread goes on, hence the mutex
  // around the texts.
  Runtime rt([&](const std::string& text) {
    task::MutexLock l(&reported.mu);
    reported.texts.push_back(text);
  });
  Future gate;
  std::atomic<bool> ended = false;
  std::string caught;
  Future of_result;
  rt.Run([&] {
    rt.AssertHeld();
    rt.Start(Throws(rt, gate), [&](std::expected<void, std::exception_ptr> r) {
      caught = FailureText(r.error());
      ended = true;
    });
    of_result = rt.Async(ThrowsInside(rt, gate));
  });
  gate.Settle(js::Value());
  ASSERT_TRUE(WaitUntil([&] { return ended.load() && of_result.Settled(); }));
  EXPECT_EQ(caught, "coroutine boom");
  Result<js::Value> got;
  // Wait is called from within a task, so reading the future's result takes another Run. The
  // future is settled by now, so `got` is filled when Run returns.
  rt.Run([&] {
    rt.AssertHeld();
    got = rt.Wait(of_result);
  });
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "coroutine boom");
  // Reported once: by the future's start, which nobody else tells.
  task::MutexLock l(&reported.mu);
  EXPECT_THAT(reported.texts, ElementsAre("coroutine boom"));
}

TEST(Co, WaitingCoroutinesHoldNoThreadNorTakeOneEachToGoOn) {
  constexpr int kWaiting = 500;
  Runtime rt([](const std::string&) {});
  Future gate;
  std::atomic<int> ended = 0;
  // Sized once up front, so the pointers into it stay valid, and each coroutine writes to a Trace
  // of its own.
  auto trace = std::make_unique<std::vector<Trace>>(kWaiting);
  rt.Run([&] {
    rt.AssertHeld();  // one thread of the pool from here on
  });
  // Taken after a first task has run, so the thread that task brought into being is not counted as
  // growth.
  const int before = testkit::ThreadCount();
  for (int i = 0; i < kWaiting; ++i) {
    rt.Run([&, i] {
      rt.AssertHeld();
      rt.Start(Twice(rt, gate, &(*trace)[i]),
               [&](std::expected<Result<js::Value>, std::exception_ptr>) {
                 ++ended;
               });
    });
  }
  // The bound does not depend on kWaiting: a thread held by each of the 500 waiting coroutines
  // would add about 500.
  EXPECT_LE(testkit::ThreadCount() - before, kRunners + 4);
  // All go on at once: on the runners in turn, not each on a thread of
  // its own (idle threads of the pool would still be there).
  gate.Settle(js::Value(1));
  EXPECT_TRUE(WaitUntil([&] { return ended == kWaiting; }));
  EXPECT_LE(testkit::ThreadCount() - before, kRunners + 4);
}

// With a `release`, waits for it inside Block, which gives the hub lock up; were the lock kept,
// the other coroutine could not go on. With null it ends straight after the await.
Co<void> BlocksAfter(Runtime& rt, Future f, OneShot* release,
                     std::atomic<bool>* ended) {
  co_await rt.Await(f);
  rt.AssertHeld();
  if (release != nullptr) rt.Block([release] { release->Wait(); });
  *ended = true;
}

TEST(Co, OneThatBlocksOnceItGoesOnHoldsUpNoOtherReadyOne) {
  Runtime rt([](const std::string&) {});
  Future gate;
  OneShot release;
  std::atomic<bool> blocker_ended = false, other_ended = false;
  rt.Run([&] {
    rt.AssertHeld();
    rt.Start(BlocksAfter(rt, gate, &release, &blocker_ended),
             [](std::expected<void, std::exception_ptr>) {});
    rt.Start(BlocksAfter(rt, gate, nullptr, &other_ended),
             [](std::expected<void, std::exception_ptr>) {});
  });
  gate.Settle(js::Value());
  EXPECT_TRUE(WaitUntil([&] { return other_ended.load(); }));
  // Cannot have changed yet, as `release` has not fired. Together with the line above it shows the
  // second coroutine ending while the first is still blocked.
  EXPECT_FALSE(blocker_ended);
  release.Fire();
  EXPECT_TRUE(WaitUntil([&] { return blocker_ended.load(); }));
}

TEST(Co, WaitRunsACoroutineToItsEndKeepingTheThread) {
  Runtime rt([](const std::string&) {});
  Future f;
  Trace trace;
  // Atomic because Run may return while the task is still inside Wait; `got` is read only after
  // this is seen set.
  std::atomic<bool> done = false;
  Result<js::Value> got;
  rt.Run([&] {
    rt.AssertHeld();
    // This task can run only once Wait has given the lock up, so the test would hang if Wait kept
    // it. The 5 it settles becomes 10 in Twice and 11 in Outer.
    rt.Later([&] {
      rt.AssertHeld();
      f.Settle(js::Value(5));
    });
    got = rt.Wait(Outer(rt, f, &trace));
    done = true;
  });
  ASSERT_TRUE(WaitUntil([&] { return done.load(); }));
  EXPECT_EQ(got, js::Value(11));
}

TEST(Co, WhenRunsATaskOnceTheFutureIsSettled) {
  Runtime rt([](const std::string&) {});
  Future settled, later;
  settled.Settle(js::Value());
  // The callbacks add 1 and 10, so the sum tells which of them ran and how often: 1 after the
  // first, 11 after both.
  std::atomic<int> ran = 0;
  rt.When(settled, [&] {
    rt.AssertHeld();
    ran += 1;
  });
  ASSERT_TRUE(WaitUntil([&] { return ran == 1; }));
  rt.When(later, [&] {
    rt.AssertHeld();
    ran += 10;
  });
  // Leaves time for a callback that wrongly runs before its future is settled to show up in the
  // count.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ran, 1);
  later.Settle(js::Value());
  EXPECT_TRUE(WaitUntil([&] { return ran == 11; }));
}

// Measures inside the coroutine, so the time covers the await alone and not the test's own
// polling.
Co<void> SettledWithin(Runtime& rt, milliseconds limit,
                       std::vector<Future> futures, nanoseconds* took) {
  const auto start = steady_clock::now();
  co_await rt.AwaitSettledWithin(limit, std::move(futures));
  *took = steady_clock::now() - start;
}

TEST(Co, AwaitSettledWithinEndsWhenAllAreSettledOrAtItsLimit) {
  Runtime rt([](const std::string&) {});
  Future a, b, never, late;
  a.Settle(js::Value(1));
  b.Settle(Fail("x"));
  struct Row {
    std::string name;
    milliseconds limit;
    std::vector<Future> futures;
    milliseconds at_least, below;
  };
  // `below` lies well under the 60s limits, so passing it means the wait ended by settling. For
  // the 300ms row `at_least` equals the limit, so an early end would show.
  const Row rows[] = {
      {"all settled", 60s, {a, b}, 0ms, 30s},
      {"none", 60s, {}, 0ms, 30s},
      {"one never", 300ms, {a, never}, 300ms, 30s},
      {"one settled meanwhile", 60s, {a, late}, 0ms, 30s},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    nanoseconds took{};
    std::atomic<bool> ended = false;
    rt.Run([&] {
      rt.AssertHeld();
      rt.Start(SettledWithin(rt, row.limit, row.futures, &took),
               [&](std::expected<void, std::exception_ptr>) { ended = true; });
    });
    late.Settle(js::Value());
    // Longer than the longest limit, 60s, so a wait that runs to its limit still ends here and is
    // then caught by the check on `took`.
    ASSERT_TRUE(WaitUntil([&] { return ended.load(); }, 90s));
    EXPECT_GE(took, row.at_least);
    EXPECT_LT(took, row.below);
  }
  // Reaching the limit leaves the future unsettled; only the wait is over.
  EXPECT_FALSE(never.Settled());
}

// The locals destroyed without the hub lock held, which may be hub state.
std::atomic<int> destroyed_without_lock = 0;

// Counts the destructors of the locals it stands for, and those that ran
// without the hub lock.
struct Probe {
  // `n` may be null when only the lock check is wanted.
  Probe(Runtime& rt, std::atomic<int>* n) : rt(rt), destroyed(n) {}
  ~Probe() {
    if (!rt.Held()) ++destroyed_without_lock;
    if (destroyed != nullptr) ++*destroyed;
  }
  Runtime& rt;
  std::atomic<int>* destroyed;
};

// The pointer is shared with the caller, so the single move below empties the handle for everyone
// who holds it. After that the test's own `f` is the handle left to drop.
Co<Result<js::Value>> InnerWait(Runtime& rt, std::shared_ptr<Future> f,
                                std::atomic<int>* destroyed) {
  Probe probe(rt, destroyed);
  // Moved out: the frame keeps no handle of the future it awaits.
  co_return co_await rt.Await(std::move(*f));
}

// Its frame owns the awaited InnerWait, so destroying this one destroys both and counts two
// probes.
Co<Result<js::Value>> OuterWait(Runtime& rt, std::shared_ptr<Future> f,
                                std::atomic<int>* destroyed) {
  Probe probe(rt, destroyed);
  co_return co_await InnerWait(rt, std::move(f), destroyed);
}

Co<void> WaitsOut(Runtime& rt, std::vector<Future> futures,
                  std::atomic<int>* destroyed) {
  Probe probe(rt, destroyed);
  co_await rt.AwaitSettledWithin(std::chrono::hours(1), std::move(futures));
}

TEST(Co, AWaitingCoroutineIsDestroyedOnceNothingCanSettleWhatItAwaits) {
  // Its frames are destroyed (both of a chain, locals' destructors run),
  // and whoever started it is told.
  enum class How { kStart, kWait, kAsync };
  enum class End { kFutureDropped, kRuntimeEnds, kTimerDropped };
  struct Row {
    std::string name;
    How how;
    End end;
  };
  const Row rows[] = {
      {"started, its future dropped", How::kStart, End::kFutureDropped},
      {"started, the runtime ends", How::kStart, End::kRuntimeEnds},
      {"waited for, its future dropped", How::kWait, End::kFutureDropped},
      {"async, its future dropped", How::kAsync, End::kFutureDropped},
      {"async, the runtime ends", How::kAsync, End::kRuntimeEnds},
      {"settled within an hour, the runtime ends", How::kStart,
       End::kTimerDropped},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::atomic<int> destroyed = 0;
    destroyed_without_lock = 0;
    std::atomic<bool> told = false;
    std::string told_what;
    Future of_async;
    auto rt = std::make_unique<Runtime>([](const std::string&) {});
    // Optional, so that a row can drop this handle at a moment of its choosing; rows that end the
    // runtime keep it, so the future itself stays alive.
    std::optional<Future> f(std::in_place);
    auto handed = std::make_shared<Future>(*f);
    rt->Run([&, &rt = *rt] {
      rt.AssertHeld();
      if (row.end == End::kTimerDropped) {
        rt.Start(WaitsOut(rt, {*f}, &destroyed),
                 [&](std::expected<void, std::exception_ptr> r) {
                   told_what = FailureText(r.error());
                   told = true;
                 });
        return;
      }
      switch (row.how) {
        case How::kStart:
          rt.Start(OuterWait(rt, handed, &destroyed),
                   [&](std::expected<Result<js::Value>, std::exception_ptr> r) {
                     told_what = FailureText(r.error());
                     told = true;
                   });
          break;
        case How::kWait:
          // Wait has no callback to tell, so Abandoned is thrown into the waiting task. Run has to
          // return while that task still waits, since `f` is dropped only after it.
          try {
            (void)rt.Wait(OuterWait(rt, handed, &destroyed));
          } catch (const Abandoned& e) {
            told_what = e.what();
            told = true;
          }
          break;
        case How::kAsync:
          of_async = rt.Async(OuterWait(rt, handed, &destroyed));
          break;
      }
    });
    handed.reset();
    // The number of probes in the chain: WaitsOut has one, OuterWait with InnerWait two.
    const int frames = row.end == End::kTimerDropped ? 1 : 2;
    // Shows that the chain is really waiting, so the destruction counted later comes from the drop
    // or from the runtime's end.
    EXPECT_EQ(destroyed, 0);
    if (row.end == End::kFutureDropped) {
      // Dropped here, outside any task: the frames are destroyed in a
      // task of their own, under the hub lock.
      f.reset();
      WaitOrEnd(
          [&] {
            return destroyed == frames &&
                   (row.how == How::kAsync ? of_async.Settled() : told.load());
          },
          "the frames to be destroyed and their owner told");
    } else {
      // The runtime's destructor destroys the waiting frames before it returns, so the count is
      // checked without polling.
      rt.reset();
      EXPECT_EQ(destroyed, frames);
    }
    EXPECT_EQ(destroyed_without_lock, 0) << "frames destroyed without the lock";
    rt.reset();
    if (row.how == How::kAsync) {
      // Its waiters hear of it.
      ASSERT_TRUE(of_async.Settled());
      // The first runtime is gone, but the future outlives it; waiting for its result takes some
      // runtime, so a second one is made.
      Runtime reader([](const std::string&) {});
      reader.Run([&] {
        reader.AssertHeld();
        Result<js::Value> r = reader.Wait(of_async);
        told_what = r ? "a value" : r.error().message();
        told = true;
      });
    }
    EXPECT_TRUE(told);
    EXPECT_EQ(told_what, Abandoned().what());
  }
}

TEST(Co, AnAwaitRacingTheSettleSeesTheWholeResult) {
  // The settle runs on another thread while the coroutine starts its
  // await: whichever comes first, the coroutine goes on once, with the
  // value settled.
  Runtime rt([](const std::string&) {});
  for (int i = 0; i < 300; ++i) {
    Future f;
    // A second handle to the same state: the coroutine moves this one out while the settler thread
    // still uses `f`.
    auto handed = std::make_shared<Future>(f);
    std::atomic<bool> ended = false;
    Result<js::Value> got;
    // The text ends in the round's number, so a value that is incomplete or from another round
    // would not compare equal.
    std::thread settler(
        [&] { f.Settle(js::Value(std::string(64, 'v') + std::to_string(i))); });
    rt.Run([&] {
      rt.AssertHeld();
      rt.Start(InnerWait(rt, handed, nullptr),
               [&](std::expected<Result<js::Value>, std::exception_ptr> r) {
                 got = *r;
                 ended = true;
               });
    });
    // The settler refers to `f` and `i` of this round, so it has to end before they go out of
    // scope.
    settler.join();
    ASSERT_TRUE(WaitUntil([&] { return ended.load(); }));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, js::Value(std::string(64, 'v') + std::to_string(i)));
  }
}

TEST(Future, ThenRunsAtOnceOrRightAfterTheSettle) {
  Future f;
  std::vector<std::string> seen;
  f.Then([&] { seen.push_back("added before"); });
  EXPECT_TRUE(seen.empty());
  f.Settle(js::Value(1));
  EXPECT_THAT(seen, ElementsAre("added before"));
  f.Then([&] { seen.push_back("added after"); });
  EXPECT_THAT(seen, ElementsAre("added before", "added after"));
  f.Settle(js::Value(2));  // a second settle calls nothing again
  EXPECT_EQ(seen.size(), 2u);
}

TEST(Future, ThenCallsBackWithoutTheFuturesLock) {
  // A callback may use its own future: add a callback to it, settle it
  // again. Called under the future's lock, it would wait for that lock,
  // which it holds, for ever.
  for (const bool settled_first : {false, true}) {
    SCOPED_TRACE(settled_first ? "added once settled" : "added before");
    Future f;
    std::atomic<int> calls = 0;
    std::thread settler([f, settled_first, &calls] {
      if (settled_first) f.Settle(js::Value(1));
      // The future is settled when this runs, so the inner Then calls back at once and makes the
      // count 1; the line after the refused Settle makes it 2.
      f.Then([f, &calls] {
        f.Then([&calls] { ++calls; });
        EXPECT_FALSE(f.Settle(js::Value(2)));
        ++calls;
      });
      if (!settled_first) f.Settle(js::Value(1));
    });
    WaitOrEnd([&] { return calls == 2; },
              "a callback of Then that uses its own future to return",
              testkit::kSoon);
    settler.join();
  }
}

TEST(Mutex, InArrivalOrderALoopThatRetakesItKeepsNobodyOut) {
  // One thread takes the lock again as soon as it has given it up, for as
  // long as it is let; another asks once. In arrival order the other gets
  // it after at most a turn or two of the loop, however busy the machine.
  Mutex mu(LockOrder::kArrival);
  std::atomic<bool> stop = false;
  std::atomic<int> turns = 0;
  std::thread looper([&] {
    while (!stop) {
      mu.Lock();
      ++turns;
      // Busy, as a task is.
      const auto start = steady_clock::now();
      while (steady_clock::now() - start < 200us) {
      }
      mu.Unlock();
    }
  });
  // Makes sure the loop is well under way, so the lock is contended from the first round.
  ASSERT_TRUE(WaitUntil([&] { return turns > 10; }));
  for (int i = 0; i < 20; ++i) {
    const int before = turns;
    mu.Lock();
    // Read while holding the lock, so the loop cannot add a turn meanwhile. If `before` was 40 and
    // the loop began one more turn before this thread got in line, the result is 1.
    const int waited = turns - before;
    mu.Unlock();
    EXPECT_LE(waited, 2) << i;
  }
  stop = true;
  looper.join();
  if (mu.TryLock()) {
    // Tried from a second thread while this one holds the lock, so it shows that the lock keeps
    // others out.
    std::thread([&mu] {
      if (mu.TryLock()) {
        mu.Unlock();
        ADD_FAILURE() << "taken twice";
      }
    }).join();
    mu.Unlock();
  } else {
    ADD_FAILURE() << "the lock is held";
  }
}

}  // namespace
}  // namespace kst::task
