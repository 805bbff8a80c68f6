#include "task/co.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "task/mutex.h"
#include "task/runtime.h"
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

Co<Result<js::Value>> Twice(Runtime& rt, Future f, Trace* trace) {
  rt.AssertHeld();
  trace->steps.push_back("start");
  Result<js::Value> got = co_await rt.Await(f);
  rt.AssertHeld();
  trace->steps.push_back("got " + js::Str(got.value_or(js::Value("error"))));
  if (!got) co_return got;
  co_return js::Value(js::Number(*got) * 2);
}

Co<Result<js::Value>> Outer(Runtime& rt, Future f, Trace* trace) {
  rt.AssertHeld();
  Result<js::Value> inner = co_await Twice(rt, f, trace);
  trace->steps.push_back("inner done");
  if (!inner) co_return inner;
  co_return js::Value(js::Number(*inner) + 1);
}

Co<void> Throws(Runtime& rt, Future f) {
  rt.AssertHeld();
  (void)co_await rt.Await(f);
  throw std::runtime_error("coroutine boom");
}

Co<Result<js::Value>> ThrowsInside(Runtime& rt, Future f) {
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
               result = *r;
               ended = true;
             });
  });
  // Run returned with the coroutine waiting: the lock is free and nothing
  // has run past the await.
  if (rt.mu().TryLock()) {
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

TEST(Co, AFailureGoesToTheOneWhoStartedItOrToTheFuturesWaiters) {
  struct Reported {
    task::Mutex mu;
    std::vector<std::string> texts GUARDED_BY(mu);
  } reported;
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
  auto trace = std::make_unique<std::vector<Trace>>(kWaiting);
  rt.Run([&] {
    rt.AssertHeld();  // one thread of the pool from here on
  });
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
  EXPECT_LE(testkit::ThreadCount() - before, 4);
  // All go on at once: in turn, not each on a thread of its own (idle
  // threads of the pool would still be there).
  gate.Settle(js::Value(1));
  EXPECT_TRUE(WaitUntil([&] { return ended == kWaiting; }));
  EXPECT_LE(testkit::ThreadCount() - before, 4);
}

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
  EXPECT_FALSE(blocker_ended);
  release.Fire();
  EXPECT_TRUE(WaitUntil([&] { return blocker_ended.load(); }));
}

TEST(Co, WaitRunsACoroutineToItsEndKeepingTheThread) {
  Runtime rt([](const std::string&) {});
  Future f;
  Trace trace;
  std::atomic<bool> done = false;
  Result<js::Value> got;
  rt.Run([&] {
    rt.AssertHeld();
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
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ran, 1);
  later.Settle(js::Value());
  EXPECT_TRUE(WaitUntil([&] { return ran == 11; }));
}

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
    ASSERT_TRUE(WaitUntil([&] { return ended.load(); }, 90s));
    EXPECT_GE(took, row.at_least);
    EXPECT_LT(took, row.below);
  }
  EXPECT_FALSE(never.Settled());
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
  ASSERT_TRUE(WaitUntil([&] { return turns > 10; }));
  for (int i = 0; i < 20; ++i) {
    const int before = turns;
    mu.Lock();
    const int waited = turns - before;
    mu.Unlock();
    EXPECT_LE(waited, 2) << i;
  }
  stop = true;
  looper.join();
  if (mu.TryLock()) {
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
