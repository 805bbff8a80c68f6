#include "task/runtime.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <system_error>

#include "base/fatal.h"
#include "task/failure.h"

namespace kst::task {

namespace {

using std::chrono::steady_clock;

// now + d, saturated so that a huge limit means "for ever".
steady_clock::time_point DeadlineAfter(Runtime::Duration d) {
  const auto now = steady_clock::now();
  if (d > steady_clock::time_point::max() - now) {
    return steady_clock::time_point::max();
  }
  return now + d;
}

}  // namespace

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
  steady_clock::time_point tick;
};

struct Timer::State {
  Mutex mu;
  bool pending GUARDED_BY(mu) = true;
  std::move_only_function<Status()> fn GUARDED_BY(mu);
};

thread_local Runtime::Task* Runtime::current_ = nullptr;

bool Timer::Stop() const {
  if (!state_) return false;
  std::move_only_function<Status()> dropped;
  {
    MutexLock l(&state_->mu);
    if (!state_->pending) return false;
    state_->pending = false;
    dropped = std::move(state_->fn);
  }
  return true;
}

Runtime::Runtime(FailureSink on_failure, Duration idle_limit)
    : on_failure_(std::move(on_failure)),
      mu_(LockOrder::kArrival),
      pool_(idle_limit) {
  timer_thread_ = std::thread([this] { TimerLoop(); });
}

Runtime::~Runtime() {
  if (current_ != nullptr && current_->rt == this) {
    Fatal(
        "kst: hub runtime misuse: the runtime is destroyed by one of its own "
        "tasks");
  }
  {
    MutexLock l(&timer_mu_);
    stopping_ = true;
    timers_.clear();
  }
  timer_cv_.SignalAll();
  timer_thread_.join();
  pool_.Stop();
  pool_.Wait();
}

void Runtime::Report(const std::string& text) const {
  if (on_failure_) {
    on_failure_(text);
  } else {
    std::fprintf(stderr, "kst: task failed: %s\n", text.c_str());
  }
}

void Runtime::AssertHeld() const {
  if (current_ == nullptr || current_->rt != this || !current_->held) {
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

bool Runtime::StartTask(TaskFn fn, OnYield on_yield) {
  Status started = pool_.Submit(
      [this, fn = std::move(fn), on_yield = std::move(on_yield)]() mutable {
        Task task(this, std::move(on_yield));
        TaskMain(task, std::move(fn));
      });
  if (!started) Report(started.error().message());
  return started.has_value();
}

void Runtime::StartAndWait(TaskFn fn) {
  RefuseInsideTask();
  OneShot yielded;
  if (StartTask(std::move(fn), [&yielded](bool) { yielded.Fire(); })) {
    yielded.Wait();
  }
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
  const auto deadline = DeadlineAfter(limit);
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
    Arm(DeadlineAfter(limit), [all] { all.Settle(js::Value()); });
  }
  return Await(all);
}

Future Runtime::Async(Co<Result<js::Value>> co) {
  Future f;
  Resume(
      Adopt(std::move(co),
            [this, f](std::expected<Result<js::Value>, std::exception_ptr> r) {
              if (r) {
                f.Settle(std::move(*r));
                return;
              }
              // Waiters see the failure as an error, as with a function.
              const std::string text = FailureText(r.error());
              f.Settle(Fail(text));
              Report(text);
            }));
  return f;
}

void Runtime::Resume(std::coroutine_handle<> h) {
  {
    MutexLock l(&ready_mu_);
    ready_.push_back(h);
    if (draining_) return;
    draining_ = true;
  }
  StartDrain();
}

void Runtime::StartDrain() {
  const bool started = StartTask(MakeTask([this] {
                                   AssertHeld();
                                   Drain();
                                 }),
                                 [this](bool ended) {
                                   // Blocked in a coroutine it resumed: another
                                   // task takes the rest.
                                   if (!ended) StartDrain();
                                 });
  if (!started) {
    // No thread to be had (reported): what is ready waits for the next
    // coroutine that becomes ready.
    MutexLock l(&ready_mu_);
    draining_ = false;
  }
}

void Runtime::Drain() {
  for (;;) {
    std::coroutine_handle<> h;
    {
      MutexLock l(&ready_mu_);
      if (ready_.empty()) {
        draining_ = false;
        return;
      }
      h = ready_.front();
      ready_.pop_front();
    }
    h.resume();
    // It blocked meanwhile: the task started then works on.
    if (current_->yielded) return;
  }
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
  if (!StartTask(std::move(body), nullptr)) {
    f.Settle(Fail("the hub could not start a task"));
  }
  return f;
}

void Runtime::Arm(steady_clock::time_point when,
                  std::move_only_function<void()> fire) {
  {
    MutexLock l(&timer_mu_);
    if (stopping_) return;
    timers_.emplace(when, std::move(fire));
  }
  timer_cv_.SignalAll();
}

void Runtime::StartEvery(Duration interval, TaskFn fn) {
  if (interval <= Duration::zero())
    Fatal("kst: hub runtime misuse: Every needs an interval above zero");
  auto r = std::make_shared<Repeat>(interval,
                                    std::make_shared<TaskFn>(std::move(fn)),
                                    steady_clock::now() + interval);
  ArmTick(r);
}

void Runtime::ArmTick(const std::shared_ptr<Repeat>& r) {
  Arm(r->tick, [this, r] {
    // Each tick waits as Run does: the next is armed when this run first
    // blocks or ends.
    if (!StartTask([fn = r->fn]() -> Status { return (*fn)(); },
                   [this, r](bool) { ArmNext(r); })) {
      ArmNext(r);
    }
  });
}

void Runtime::ArmNext(const std::shared_ptr<Repeat>& r) {
  // Ticks that fell due while the run waited merge into one, taken now;
  // the ticks after it keep the phase.
  const auto now = steady_clock::now();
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
  Arm(DeadlineAfter(delay), [this, state] {
    TaskFn fn;
    {
      MutexLock g(&state->mu);
      if (!state->pending) return;
      state->pending = false;
      fn = std::move(state->fn);
    }
    StartTask(std::move(fn), nullptr);
  });
  return Timer(state);
}

void Runtime::TimerLoop() {
  MutexLock l(&timer_mu_);
  while (!stopping_) {
    if (timers_.empty()) {
      timer_cv_.Wait(&timer_mu_);
      continue;
    }
    auto first = timers_.begin();
    if (steady_clock::now() < first->first) {
      // A copy: the wait reads its deadline again after waking, when the
      // entry may have gone with the runtime's end.
      const steady_clock::time_point deadline = first->first;
      timer_cv_.WaitUntil(&timer_mu_, deadline);
      continue;
    }
    std::move_only_function<void()> fire = std::move(first->second);
    timers_.erase(first);
    MutexUnlock unlocked(&timer_mu_);
    fire();
    // What it holds goes before the lock is taken back.
    fire = nullptr;
  }
}

}  // namespace kst::task
