#include "task/runtime.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "base/fatal.h"
#include "task/failure.h"

namespace kst::task {

struct Runtime::Task {
  Task(Runtime* r, OnYield y) : rt(r), on_yield(std::move(y)) {}
  Runtime* const rt;
  // Called at the first block or the end, whichever comes first.
  OnYield on_yield;
  // Whether the task has yielded, and whether it holds the hub lock; only
  // the task's own thread touches them.
  bool yielded = false;
  bool held = false;

  void Yield(bool ended) {
    if (yielded) return;
    yielded = true;
    if (on_yield) on_yield(ended);
    // What the callback holds goes now: the caller it woke may be gone.
    on_yield = nullptr;
  }
};

// The state of one Every: the function that its runs share, and its next
// tick.
struct Runtime::Repeat {
  Duration interval;
  std::shared_ptr<TaskFn> fn;
  Timers::Clock::time_point tick;
};

thread_local Runtime::Task* Runtime::current_ = nullptr;

Runtime::Runtime(FailureSink on_failure, Duration idle_limit)
    : on_failure_(std::move(on_failure)),
      mu_(LockOrder::kArrival),
      pool_(idle_limit),
      runners_(pool_, timers_,
               [this](const std::string& text) { Report(text); }),
      parked_(Parked::Make(this)) {}

Runtime::~Runtime() {
  if (current_ != nullptr && current_->rt == this) {
    Fatal(
        "kst: hub runtime misuse: the runtime is destroyed by one of its own "
        "tasks");
  }
  timers_.Stop();
  runners_.Stop();
  pool_.Stop();
  // What was posted runs; then the coroutines still waiting are destroyed,
  // one at a time, as tasks on this thread, each once what the one before
  // set going has run.
  for (;;) {
    pool_.Wait();
    std::optional<std::coroutine_handle<>> root = parked_->TakeAtEnd();
    if (!root) break;
    RunOnThisThread(MakeTask([root = *root] { root.destroy(); }),
                    [] { return false; });
  }
  pool_.Wait();
}

void Runtime::Report(const std::string& text) const {
  if (on_failure_) {
    on_failure_(text);
  } else {
    std::fprintf(stderr, "kst: task failed: %s\n", text.c_str());
  }
}

bool Runtime::Held() const {
  return current_ != nullptr && current_->rt == this && current_->held;
}

void Runtime::AssertHeld() const {
  if (!Held()) {
    Fatal(
        "kst: hub runtime misuse: hub state touched outside a task that holds "
        "the hub lock");
  }
}

void Runtime::RefuseInsideTask() const {
  if (current_ != nullptr && current_->rt == this) {
    // The new task would wait for the lock that this task holds, while
    // this task waits for the new one.
    Fatal(
        "kst: hub runtime misuse: Run called inside a task; use Later, After "
        "or Async");
  }
}

void Runtime::StartTask(TaskFn fn, OnYield on_yield) {
  runners_.Post(Lane::kTasks, [this, fn = std::move(fn),
                               on_yield = std::move(on_yield)]() mutable {
    Task task(this, std::move(on_yield));
    TaskMain(task, std::move(fn));
  });
}

void Runtime::StartAndWait(TaskFn fn) {
  RefuseInsideTask();
  OneShot yielded;
  StartTask(std::move(fn), [&yielded](bool) { yielded.Fire(); });
  // A runner that waits here for a task of its own gives its place up:
  // with every place so taken the task would never start.
  runners_.Leave();
  yielded.Wait();
}

bool Runtime::RunOnThisThread(TaskFn fn,
                              std::move_only_function<bool()> on_block) {
  RefuseInsideTask();
  bool moved = false;
  Task task(this, [&](bool ended) {
    if (!ended) moved = on_block();
  });
  TaskMain(task, std::move(fn));
  return !moved;
}

void Runtime::TaskMain(Task& task, TaskFn fn) {
  mu_.Lock();
  task.held = true;
  current_ = &task;
  std::optional<std::string> failure;
  try {
    Status status = fn();
    if (!status) failure = status.error().message();
  } catch (...) {
    failure = FailureText(std::current_exception());
  }
  // What the body captured may be hub state: let it go under the lock.
  fn = nullptr;
  // Blocking calls always take the lock back, so the task holds it here.
  current_ = nullptr;
  task.held = false;
  mu_.Unlock();
  if (failure) Report(*failure);
  // Last, so that the caller of Run resumes with the lock free and the
  // failure reported.
  task.Yield(true);
}

Runtime::Task* Runtime::ReleaseForBlock() {
  Task* task = current_;
  if (task == nullptr || task->rt != this || !task->held) {
    Fatal(
        "kst: hub runtime misuse: a blocking call outside a task that holds "
        "the hub lock");
  }
  task->held = false;
  mu_.Unlock();
  task->Yield(false);
  // It waits now for something other than the lock: what is queued must
  // not wait for it.
  runners_.Leave();
  return task;
}

void Runtime::RetakeAfterBlock(Task* task) {
  mu_.Lock();
  task->held = true;
}

void Runtime::Sleep(Duration d) {
  Block([d] { std::this_thread::sleep_for(d); });
}

Result<js::Value> Runtime::Wait(const Future& f) {
  AssertHeld();
  if (!f.Settled()) Block([&f] { f.WaitSettled(); });
  return f.result();
}

void Runtime::SettledWithin(Duration limit, std::vector<Future> futures) {
  AssertHeld();
  const auto deadline = Timers::After(limit);
  if (std::ranges::all_of(futures, &Future::Settled)) return;
  Block([&futures, deadline] {
    for (const Future& f : futures) {
      if (!f.WaitSettledUntil(deadline)) return;
    }
  });
}

Runtime::Awaited Runtime::AwaitSettledWithin(Duration limit,
                                             std::vector<Future> futures) {
  Future all;
  // One count for each future, and one for this call, so that futures
  // settled already cannot end the wait before all are looked at.
  auto left = std::make_shared<std::atomic<size_t>>(futures.size() + 1);
  auto one_more = [all, left] {
    if (left->fetch_sub(1) == 1) all.Settle(js::Value());
  };
  for (const Future& f : futures) f.Then(one_more);
  one_more();
  if (!all.Settled()) {
    timers_.Arm(Timers::After(limit), [all] { all.Settle(js::Value()); });
  }
  return Await(all);
}

Future Runtime::Async(Co<Result<js::Value>> co) {
  Future f;
  const std::coroutine_handle<> h = internal::Adopt(
      std::move(co),
      internal::Done<Result<js::Value>>(
          [this, f](std::expected<Result<js::Value>, std::exception_ptr> r) {
            if (r) {
              f.Settle(std::move(*r));
              return;
            }
            // Waiters see the failure as an error, as with a function.
            const std::string text = FailureText(r.error());
            f.Settle(Fail(text));
            // Abandoned, it failed nowhere: its waiters hear of it.
            try {
              std::rethrow_exception(r.error());
            } catch (const Abandoned&) {
            } catch (...) {
              Report(text);
            }
          }),
      [this](const std::string& text) { Report(text); });
  Later([h] { h.resume(); });
  return f;
}

Future Runtime::Async(std::move_only_function<Result<js::Value>()> fn) {
  Future f;
  TaskFn body = [f, fn = std::move(fn)]() mutable -> Status {
    try {
      f.Settle(fn());
    } catch (...) {
      // Waiters see the failure as an error; the task's base reports it.
      f.Settle(Fail(FailureText(std::current_exception())));
      throw;
    }
    return {};
  };
  StartTask(std::move(body), nullptr);
  return f;
}

void Runtime::StartEvery(Duration interval, TaskFn fn) {
  if (interval <= Duration::zero())
    Fatal("kst: hub runtime misuse: Every needs an interval above zero");
  auto r = std::make_shared<Repeat>(interval,
                                    std::make_shared<TaskFn>(std::move(fn)),
                                    Timers::Clock::now() + interval);
  ArmTick(r);
}

void Runtime::ArmTick(const std::shared_ptr<Repeat>& r) {
  timers_.Arm(r->tick, [this, r] {
    // Each tick waits as Run does: the next is armed when this run first
    // blocks or ends.
    StartTask([fn = r->fn]() -> Status { return (*fn)(); },
              [this, r](bool) { ArmNext(r); });
  });
}

void Runtime::ArmNext(const std::shared_ptr<Repeat>& r) {
  // Ticks that fell due while the run waited merge into one, taken now;
  // the ticks after it keep the phase.
  const auto now = Timers::Clock::now();
  r->tick += r->interval;
  if (r->tick <= now) r->tick += (now - r->tick) / r->interval * r->interval;
  ArmTick(r);
}

Timer Runtime::StartAfter(Duration delay, TaskFn fn) {
  auto state = std::make_shared<Timer::State>();
  {
    MutexLock l(&state->mu);
    state->fn = std::move(fn);
  }
  const Timer timer(state);
  timers_.Arm(Timers::After(delay), [this, timer] {
    TaskFn fn = timer.Take();
    if (fn) StartTask(std::move(fn), nullptr);
  });
  return timer;
}

}  // namespace kst::task
