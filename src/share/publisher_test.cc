#include "share/publisher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "js/json.h"
#include "task/mutex.h"
#include "task/one_shot.h"
#include "task/runtime.h"
#include "testkit/testkit.h"

namespace kst::share {
namespace {

// Jobs that wait for a gate, which lets them through by their numbers
// (those below a mark), and the order in which they started.
class Gate {
 public:
  Publisher::Job Job(int n) {
    return [this, n]() -> Result<js::Value> {
      task::MutexLock lock(&mu_);
      started_.push_back(n);
      while (n >= open_below_) changed_.Wait(&mu_);
      return js::Value(n);
    };
  }
  // Lets the jobs numbered below `n` through.
  void OpenBelow(int n) {
    task::MutexLock lock(&mu_);
    open_below_ = n;
    changed_.SignalAll();
  }
  void Open() { OpenBelow(std::numeric_limits<int>::max()); }
  // Opens the gate as it goes, so that a test that stops early does not
  // leave the publisher's end waiting on it.
  struct OpenAtEnd {
    Gate& gate;
    ~OpenAtEnd() { gate.Open(); }
  };
  std::vector<int> Started() {
    task::MutexLock lock(&mu_);
    return started_;
  }

 private:
  task::Mutex mu_;
  task::CondVar changed_;
  int open_below_ GUARDED_BY(mu_) = 0;
  std::vector<int> started_ GUARDED_BY(mu_);
};

// What `f` was settled with, once it is: "ok <json>" or the error.
std::string Outcome(task::Runtime& rt, const task::Future& f) {
  auto settled = std::make_shared<task::OneShot>();
  f.Then([settled] { settled->Fire(); });
  if (!settled->WaitUntil(std::chrono::steady_clock::now() + testkit::kSoon)) {
    return "not settled within 5 s";
  }
  std::string out;
  // Settled: the wait neither blocks nor gives the lock up.
  rt.Run([&] {
    rt.AssertHeld();
    Result<js::Value> r = rt.Wait(f);
    out = r ? "ok " + js::Stringify(*r) : r.error().message();
  });
  return out;
}

TEST(Publisher, RunsAFewAtOnceInTheirOrderAndRefusesPastItsBounds) {
  task::Runtime rt;
  Gate gate;
  const int before = testkit::ThreadCount();
  std::vector<task::Future> futures;
  {
    Publisher publisher;
    Gate::OpenAtEnd open{gate};
    constexpr int kTaken = Publisher::kWorkers + Publisher::kMaxWaiting;
    for (int i = 0; i < kTaken; ++i) {
      Result<task::Future> f = publisher.Run(gate.Job(i), 0);
      ASSERT_TRUE(f) << i << ": " << f.error().message();
      futures.push_back(*f);
      // The workers take the first jobs off the list before the rest wait.
      if (i + 1 == Publisher::kWorkers) {
        ASSERT_TRUE(testkit::WaitUntil(
            [&] { return gate.Started().size() == Publisher::kWorkers; },
            testkit::kSoon));
      }
    }
    EXPECT_EQ(publisher.Workers(), Publisher::kWorkers);
    EXPECT_EQ(testkit::ThreadCount() - before, Publisher::kWorkers);
    Result<task::Future> refused = publisher.Run(gate.Job(-1), 0);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "64 uploads wait for the share server already");

    // The first four went at once; each end lets the first that waits
    // go: they are taken in the order asked.
    std::vector<int> want = {0, 1, 2, 3};
    std::vector<int> first = gate.Started();
    std::sort(first.begin(), first.end());
    EXPECT_EQ(first, want);
    for (int k = 0; k < 3; ++k) {
      gate.OpenBelow(k + 1);
      EXPECT_EQ(Outcome(rt, futures[k]), "ok " + std::to_string(k));
      ASSERT_TRUE(testkit::WaitUntil(
          [&] { return gate.Started().size() == want.size() + 1; },
          testkit::kSoon));
      want.push_back(Publisher::kWorkers + k);
      EXPECT_EQ(gate.Started().back(), want.back());
    }
    gate.Open();
    for (int i = 0; i < kTaken; ++i) {
      EXPECT_EQ(Outcome(rt, futures[i]), "ok " + std::to_string(i));
    }
    // With nothing left, the workers end.
    EXPECT_TRUE(testkit::WaitUntil([&] { return publisher.Workers() == 0; },
                                   testkit::kSoon));
  }
}

TEST(Publisher, WhatWaitsIsBoundedInBytesYetOneJobMayWaitWhateverItHolds) {
  constexpr size_t kMax = Publisher::kMaxWaitingBytes;
  struct Row {
    // Taken first, then taken off the queue by a worker, before the rest.
    std::optional<size_t> started;
    std::vector<size_t> waiting;  // taken, in order, while the workers work
    size_t next;
    bool taken;
  };
  const Row rows[] = {
      {{}, {}, kMax + 1, true},  // alone, whatever it holds
      {{}, {kMax + 1}, 0, false},
      {{}, {kMax + 1}, 1, false},
      {{}, {kMax - 1}, 1, true},
      {{}, {kMax - 1, 1}, 1, false},
      // What a worker took waits no more, and counts no more.
      {kMax, {1}, kMax - 1, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.started.value_or(0)) + " started, " +
                 testing::PrintToString(row.waiting) + " then " +
                 std::to_string(row.next));
    Gate gate;
    Publisher publisher;
    Gate::OpenAtEnd open{gate};
    for (int i = 0; i < Publisher::kWorkers; ++i) {
      ASSERT_TRUE(publisher.Run(gate.Job(i), 0));
    }
    ASSERT_TRUE(testkit::WaitUntil(
        [&] { return gate.Started().size() == Publisher::kWorkers; },
        testkit::kSoon));
    if (row.started) {
      ASSERT_TRUE(publisher.Run(gate.Job(8), *row.started));
      // The first worker's job ends, and it takes this one.
      gate.OpenBelow(1);
      ASSERT_TRUE(testkit::WaitUntil([&] { return gate.Started().back() == 8; },
                                     testkit::kSoon))
          << "no worker took the job that waited";
    }
    for (size_t bytes : row.waiting)
      ASSERT_TRUE(publisher.Run(gate.Job(9), bytes));
    Result<task::Future> next = publisher.Run(gate.Job(10), row.next);
    EXPECT_EQ(next.has_value(), row.taken);
    if (!next) {
      EXPECT_EQ(next.error().message(),
                "the uploads waiting for the share server hold 128 MiB "
                "already");
    }
    gate.Open();
  }
}

TEST(Publisher, StopSettlesWhatWaitsUnrunAndRefusesWhatComes) {
  task::Runtime rt;
  Gate gate;
  Publisher publisher;
  Gate::OpenAtEnd open{gate};
  std::vector<task::Future> running, waiting;
  for (int i = 0; i < Publisher::kWorkers; ++i) {
    running.push_back(*publisher.Run(gate.Job(i), 0));
  }
  ASSERT_TRUE(testkit::WaitUntil(
      [&] { return gate.Started().size() == Publisher::kWorkers; },
      testkit::kSoon));
  for (int i = 0; i < 2; ++i) waiting.push_back(*publisher.Run(gate.Job(9), 0));
  publisher.Stop("the hub is closing");
  for (const task::Future& f : waiting) {
    EXPECT_EQ(Outcome(rt, f), "the hub is closing");
  }
  Result<task::Future> late = publisher.Run(gate.Job(10), 0);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "the hub is closing");
  gate.Open();
  for (int i = 0; i < Publisher::kWorkers; ++i) {
    EXPECT_EQ(Outcome(rt, running[i]), "ok " + std::to_string(i));
  }
  EXPECT_EQ(gate.Started().size(), size_t{Publisher::kWorkers});
}

TEST(Publisher, WhatAJobHoldsGoesBeforeItsWaiterHearsHowItEnded) {
  // The waiter may be a coroutine that goes on at once: what the job
  // captured (a document, a screenshot) is let go first, however it ends.
  struct Row {
    std::string name;
    bool fails;
    std::string want;
  };
  const Row rows[] = {
      {"ends", false, "ok 1"},
      {"fails unexpectedly", true, "boom"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // What the job and its waiter refer to outlives the publisher, whose
    // end waits for the job.
    task::OneShot go;
    auto held = std::make_shared<std::string>("a document");
    const std::weak_ptr<std::string> watch = held;
    std::atomic<int> held_when_heard = -1;
    task::Runtime rt;
    Publisher publisher;
    struct GoAtEnd {
      task::OneShot& go;
      ~GoAtEnd() { go.Fire(); }
    } go_at_end{go};
    Result<task::Future> f = publisher.Run(
        [held = std::move(held), &go, &row]() -> Result<js::Value> {
          go.Wait();
          if (row.fails) throw std::runtime_error("boom");
          return js::Value(1);
        },
        0);
    ASSERT_TRUE(f);
    f->Then([&] { held_when_heard = watch.expired() ? 0 : 1; });
    go.Fire();
    EXPECT_EQ(Outcome(rt, *f), row.want);
    EXPECT_EQ(held_when_heard, 0) << "the job's captures outlived its waiter";
  }
}

}  // namespace
}  // namespace kst::share
