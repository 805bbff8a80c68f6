#include "task/runtime.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <memory>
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

// The coroutines waiting for a future (Runtime::Park). An entry leaves
// when its future is settled (its coroutine goes on), when the future can
// no longer be (its frame is destroyed as a task), or at the runtime's
// end (its frame is destroyed then).
struct Runtime::Parked {
  struct Entry {
    std::coroutine_handle<> resume;  // the coroutine that awaits
    std::coroutine_handle<> root;    // the frame that owns its chain
  };
  Mutex mu;
  // Null once the runtime has ended; then there are no entries either.
  Runtime* rt GUARDED_BY(mu) = nullptr;
  uint64_t next GUARDED_BY(mu) = 0;
  std::map<uint64_t, Entry> entries GUARDED_BY(mu);
};

struct Timer::State {
  Mutex mu;
  bool pending GUARDED_BY(mu) = true;
  std::move_only_function<Status()> fn GUARDED_BY(mu);
};

thread_local Runtime::Task* Runtime::current_ = nullptr;
thread_local Runtime* Runtime::runner_of_ = nullptr;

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
      parked_(std::make_shared<Parked>()),
      pool_(idle_limit) {
  {
    MutexLock l(&parked_->mu);
    parked_->rt = this;
  }
  timer_thread_ = std::thread([this] { TimerLoop(); });
}

Runtime::~Runtime() {
  if (current_ != nullptr && current_->rt == this) {
    Fatal(
        "kst: hub runtime misuse: the runtime is destroyed by one of its own "
        "tasks");
  }
  // Let go of outside the lock: what they hold may be the last handle of
  // a future a coroutine waits for, whose frame is then handed back here.
  std::multimap<steady_clock::time_point, std::move_only_function<void()>>
      timers;
  {
    MutexLock l(&timer_mu_);
    stopping_ = true;
    timers.swap(timers_);
  }
  timer_cv_.SignalAll();
  timer_thread_.join();
  timers.clear();
  std::unique_ptr<Poller> poller;
  {
    MutexLock l(&poller_mu_);
    poller_ended_ = true;
    poller.swap(poller_);
  }
  poller.reset();
  pool_.Stop();
  // What was posted runs; then the coroutines still waiting are destroyed,
  // one at a time, as tasks on this thread, each once what the one before
  // set going has run.
  for (;;) {
    pool_.Wait();
    Parked::Entry waiting;
    {
      MutexLock l(&parked_->mu);
      if (parked_->entries.empty()) {
        parked_->rt = nullptr;
        break;
      }
      auto first = parked_->entries.begin();
      waiting = first->second;
      parked_->entries.erase(first);
    }
    RunOnThisThread(MakeTask([root = waiting.root] { root.destroy(); }),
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

void Runtime::StartTask(TaskFn fn, OnYield on_yield) {
  Post(Lane::kTasks,
       [this, fn = std::move(fn), on_yield = std::move(on_yield)]() mutable {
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
  LeaveRunner();
  yielded.Wait();
}

void Runtime::Post(Lane lane, Job job) {
  bool start = false;
  {
    MutexLock l(&ready_mu_);
    (lane == Lane::kInput ? input_ : tasks_).push_back(std::move(job));
    if (runners_ < kRunners) {
      ++runners_;
      start = true;
    }
  }
  if (start) StartRunner();
}

void Runtime::StartRunner() {
  Status started = pool_.Submit([this] { RunnerMain(); });
  if (started) return;
  Report(started.error().message());
  {
    MutexLock l(&ready_mu_);
    --runners_;
  }
  // With no runner left and nothing else posted, what waits would wait
  // for ever: try again in a moment.
  Arm(steady_clock::now() + std::chrono::milliseconds(100), [this] {
    bool start = false;
    {
      MutexLock l(&ready_mu_);
      if ((!tasks_.empty() || !input_.empty()) && runners_ < kRunners) {
        ++runners_;
        start = true;
      }
    }
    if (start) StartRunner();
  });
}

void Runtime::RunnerMain() {
  runner_of_ = this;
  for (;;) {
    Job job;
    {
      MutexLock l(&ready_mu_);
      if (runner_of_ != this) {
        // Its place went to another while its last job waited: it takes
        // one again only where one is free.
        if ((tasks_.empty() && input_.empty()) || runners_ >= kRunners) return;
        ++runners_;
        runner_of_ = this;
      }
      if (tasks_.empty() && input_.empty()) {
        --runners_;
        runner_of_ = nullptr;
        return;
      }
      const bool input = input_.empty()   ? false
                         : tasks_.empty() ? true
                                          : input_next_;
      std::deque<Job>& lane = input ? input_ : tasks_;
      job = std::move(lane.front());
      lane.pop_front();
      input_next_ = !input;
    }
    job();
    // What it holds goes before the next is taken.
    job = nullptr;
  }
}

void Runtime::LeaveRunner() {
  if (runner_of_ != this) return;
  runner_of_ = nullptr;
  bool start = false;
  {
    MutexLock l(&ready_mu_);
    --runners_;
    if ((!tasks_.empty() || !input_.empty()) && runners_ < kRunners) {
      ++runners_;
      start = true;
    }
  }
  if (start) StartRunner();
}

Status Runtime::WhenReadable(int fd, Job job) {
  MutexLock l(&poller_mu_);
  if (poller_ended_) return Fail("the runtime is ending");
  if (!poller_) {
    Result<std::unique_ptr<Poller>> made = Poller::Make();
    if (!made) return std::unexpected(std::move(made.error()));
    poller_ = std::move(*made);
  }
  return poller_->Watch(fd, [this, job = std::move(job)]() mutable {
    Post(Lane::kInput, std::move(job));
  });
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
  LeaveRunner();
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

void Runtime::Park(Awaited& a, std::coroutine_handle<> h,
                   std::coroutine_handle<> root) {
  // The frame lets go of the future while it waits (see Awaited): the
  // callback holds it weakly and puts it back as it wakes the coroutine.
  const Future f = std::move(a.f_);
  uint64_t id = 0;
  {
    MutexLock l(&parked_->mu);
    id = parked_->next++;
    parked_->entries.emplace(id, Parked::Entry{h, root});
  }
  class Wake {
   public:
    Wake(std::shared_ptr<Parked> parked, uint64_t id, Awaited* a,
         std::weak_ptr<Future::State> state)
        : parked_(std::move(parked)),
          id_(id),
          a_(a),
          state_(std::move(state)) {}
    Wake(Wake&& other) noexcept
        : parked_(std::move(other.parked_)),
          id_(other.id_),
          a_(other.a_),
          state_(std::move(other.state_)) {}
    Wake& operator=(Wake&&) = delete;
    // Dropped uncalled: the future went unsettled, and nothing can settle
    // it any more.
    ~Wake() {
      if (!parked_) return;
      MutexLock l(&parked_->mu);
      auto it = parked_->entries.find(id_);
      if (it == parked_->entries.end()) return;
      const std::coroutine_handle<> root = it->second.root;
      parked_->entries.erase(it);
      // Under the lock, where hub state is touched: what its locals hold
      // may be hub state.
      parked_->rt->StartTask(MakeTask([root] { root.destroy(); }), nullptr);
    }
    void operator()() {
      const std::shared_ptr<Parked> parked = std::move(parked_);
      MutexLock l(&parked->mu);
      auto it = parked->entries.find(id_);
      // Destroyed already, at the runtime's end.
      if (it == parked->entries.end()) return;
      const std::coroutine_handle<> resume = it->second.resume;
      parked->entries.erase(it);
      // Called by the settle, whose handle keeps the future.
      a_->f_ = Future(state_.lock());
      parked->rt->Resume(resume);
    }

   private:
    std::shared_ptr<Parked> parked_;
    uint64_t id_;
    Awaited* a_;
    std::weak_ptr<Future::State> state_;
  };
  f.Then(Wake(parked_, id, &a, f.state_));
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
              // Abandoned, it failed nowhere: its waiters hear of it.
              try {
                std::rethrow_exception(r.error());
              } catch (const Abandoned&) {
              } catch (...) {
                Report(text);
              }
            }));
  return f;
}

void Runtime::Resume(std::coroutine_handle<> h) {
  StartTask(MakeTask([h] { h.resume(); }), nullptr);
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
    StartTask([fn = r->fn]() -> Status { return (*fn)(); },
              [this, r](bool) { ArmNext(r); });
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
