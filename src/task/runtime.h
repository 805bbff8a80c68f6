// The event runtime of a process built around one lock (the hub's).
//
// All hub state is plain data guarded by one lock, the hub lock (mu()).
// Every piece of hub work runs as a task: a function that holds the hub
// lock from its start to its end, except while it waits. Across a wait
// other tasks may have changed anything: read hub state afresh after it.
//
// Two ways to wait:
//   - A wait for a peer (a browser's or a linked hub's answer, which may
//     come late or never) holds no thread: the work is a coroutine (Co,
//     task/co.h) that awaits the future (Await, AwaitSettledWithin), or a
//     task started once the future is settled (When). The task that
//     awaits ends there, freeing the lock and its thread; the coroutine
//     goes on as a new task when the future is settled (answered, timed
//     out, or failed because its connection ended). Parked coroutines:
//     task/parked.h.
//   - A blocking call (Block, BlockErr, Sleep, Wait, SettledWithin) keeps
//     the task's thread and gives the lock up around the call, taking it
//     back after, also when the call fails. For work the hub does itself
//     (files, child processes, HTTP with its own time-outs), and for the
//     few waits whose number a peer cannot raise (one narration at a time).
//
// Threads: work waits in two lanes (task/lanes.h) for the runners
// (task/runners.h), at most kRunners threads of the pool at a time by the
// rule of their places (task/runners.h): tasks started with Run, Later,
// After, Every, Async and When, coroutines going on, and the reading and
// writing of connections (WhenReadable, WhenWritable). A runner whose task
// blocks, or that waits for a task of its own (Run), gives its place up to
// another. RunHere runs the task on the caller's own thread (a
// connection's reader on its runner, which thus pays no thread switch).
// Timers wait on one thread (task/timers.h); descriptors wait in the
// poller (task/poller.h), where an idle runner waits for them. So however
// many timers fire or requests come at once, the process holds a thread
// for each task that blocks, the runners, and a few more; a coroutine
// waiting for a peer, and a connection waiting for its next request or
// for room to write, hold none.
//
// Hub state is annotated GUARDED_BY(runtime.mu()) and code that touches it
// REQUIRES(runtime.mu()); a task body starts with runtime.AssertHeld() so
// that clang's analysis knows it holds the lock.
//
// A task that fails unexpectedly (throws, or returns an error Status) never
// takes the hub down: the failure is caught at the task's base, the lock
// is released, and the failure's text is reported (the hub logs it as
// "hub error <text>"). Hub state stays as the task left it.
//
// Which functions want the lock:
//   - Run, RunHere: only outside tasks (readers, the accept loop, start-up);
//     calling them from a task is a programming error that stops the
//     process, since the new task would wait for the caller's lock.
//   - Later, Every, After, Async, When, Post, WhenReadable, WhenWritable,
//     Timer::Stop, Future::Settle, Future::Settled, Future::Then, pool():
//     anywhere, with or without the lock.
//   - Block, BlockErr, Sleep, Wait, SettledWithin, Start, and co_await of
//     Await and AwaitSettledWithin: only inside a task, holding the lock.
//     Called outside a task they stop the process (a programming error).
#pragma once

#include <chrono>
#include <concepts>
#include <coroutine>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "js/value.h"
#include "task/co.h"
#include "task/co_owner.h"
#include "task/future.h"
#include "task/lanes.h"
#include "task/mutex.h"
#include "task/one_shot.h"
#include "task/parked.h"
#include "task/pool.h"
#include "task/runners.h"
#include "task/thread_annotations.h"
#include "task/timers.h"

namespace kst::task {

// The body of a task: returns nothing, or a Status whose error is a failure
// of the task (reported as a failure).
template <class F>
concept TaskBody =
    std::invocable<F&> && (std::same_as<std::invoke_result_t<F&>, void> ||
                           std::same_as<std::invoke_result_t<F&>, Status>);

class Runtime {
 public:
  using Duration = std::chrono::nanoseconds;
  using Lane = task::Lane;

  // Receives the text of every failure of a task (and of a refused
  // thread), on the thread where it happened, without the lock.
  using FailureSink = std::function<void(const std::string& text)>;

  // Failures go to `on_failure`; by default to standard error. Threads of
  // the pool end after `idle_limit` without work.
  explicit Runtime(FailureSink on_failure = nullptr,
                   Duration idle_limit = Pool::kIdleLimit);
  // Stops every `Every` and every pending `After`, drops what waits for a
  // descriptor, then waits until every task and every job of the pool has
  // ended, and destroys the frames of the coroutines that still wait
  // (their owners are told, see Start). REQUIRES: called outside this
  // runtime's tasks, when no task waits for ever.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The hub lock. Taken directly (without a task) only by the process's
  // exit on a signal, so that no task is half-way when the process ends.
  Mutex& mu() RETURN_CAPABILITY(mu_) { return mu_; }

  // Whether the calling thread runs a task of this runtime that holds the
  // hub lock now.
  bool Held() const;
  // Tells clang's analysis that the caller holds the hub lock, and stops
  // the process when it does not (Held).
  void AssertHeld() const ASSERT_CAPABILITY(mu_);

  // The threads that carry the runners, also open to plain work that
  // never takes the hub lock and may wait on a peer as long as it takes
  // (the writer of a stream that cannot be polled, the reader of one).
  // The runtime's end waits for its jobs too.
  Pool& pool() { return pool_; }

  // Runs `job` on a runner (see Runners::Post). Any thread.
  void Post(Lane lane, std::move_only_function<void()> job) {
    runners_.Post(lane, std::move(job));
  }

  // Posts `job` to the input lane once `fd` can be read without blocking
  // (bytes, its end, or an error waiting), or once it can be written
  // (room, or an error waiting), holding no thread meanwhile. The watch
  // ends there: read or write until the descriptor would block, then ask
  // again. REQUIRES: `fd` stays open until `job` has run or the runtime
  // has ended, and is not watched for the same already. Fails when the
  // system refuses (`job` is then dropped unrun); dropped unrun too at
  // the runtime's end.
  Status WhenReadable(int fd, std::move_only_function<void()> job) {
    return runners_.When(fd, Poller::kReadable, std::move(job));
  }
  Status WhenWritable(int fd, std::move_only_function<void()> job) {
    return runners_.When(fd, Poller::kWritable, std::move(job));
  }

  // The runners, as their tests look at them.
  const Runners& runners() const { return runners_; }

  // Runs `fn` as a task on a runner and returns once `fn` has ended or
  // first given the lock up (the lock is then free). Never waits for the
  // rest of the task. Only outside this runtime's tasks. A runner that
  // calls it gives its place up meanwhile.
  template <TaskBody F>
  void Run(F fn) EXCLUDES(mu_) {
    StartAndWait(MakeTask(std::move(fn)));
  }

  // Runs `fn` as a task on the calling thread, which goes on with the
  // caller's work only after the task has ended or first given the lock
  // up. When `fn` ends without giving the lock up, returns true. When it
  // first gives the lock up, `on_block` is called on this thread (the lock
  // free) to carry the caller's further work over to another thread, and
  // returns whether it did; this thread then stays with the task, and
  // RunHere returns once the task has ended: false when the work went
  // elsewhere (the caller must stop), true when it did not (the caller
  // goes on now, late). Only outside this runtime's tasks.
  template <TaskBody F>
  bool RunHere(F fn, std::move_only_function<bool()> on_block) EXCLUDES(mu_) {
    return RunOnThisThread(MakeTask(std::move(fn)), std::move(on_block));
  }

  // Starts `fn` as a task and returns at once; it runs once the tasks
  // started before it have had the lock (see Lane).
  template <TaskBody F>
  void Later(F fn) {
    StartTask(MakeTask(std::move(fn)), nullptr);
  }

  // Runs `fn` as a task every `interval`, the first time one interval from
  // now, for as long as the runtime lives. Each tick waits as Run does;
  // ticks that fall due meanwhile merge into one taken at once, and later
  // ticks keep the phase. A run that blocks lets the next tick start
  // another run of `fn` beside it. REQUIRES: interval > 0.
  template <TaskBody F>
  void Every(Duration interval, F fn) {
    StartEvery(interval, MakeTask(std::move(fn)));
  }

  // Runs `fn` as a task once `delay` has passed, unless the returned
  // timer is stopped before that.
  template <TaskBody F>
  Timer After(Duration delay, F fn) {
    return StartAfter(delay, MakeTask(std::move(fn)));
  }

  // Runs `fn` as a task of its own and settles the returned future with
  // its result. When `fn` fails unexpectedly the future is settled with an
  // error carrying the failure's text (and the failure is reported), so its
  // waiters never wait for ever.
  Future Async(std::move_only_function<Result<js::Value>()> fn);
  // Async for a coroutine: it starts as a task of its own, and holds no
  // thread while it awaits.
  Future Async(Co<Result<js::Value>> co);

  // Runs `fn` as a task once `f` is settled (at once when it is): a wait
  // for a future that holds no thread meanwhile. What `fn` holds stays
  // until then.
  template <TaskBody F>
  void When(const Future& f, F fn) {
    f.Then([this, fn = MakeTask(std::move(fn))]() mutable {
      StartTask(std::move(fn), nullptr);
    });
  }

  // What `co_await rt.Await(f)` gives inside a coroutine: the future's
  // value or error, at once when it is settled (the task goes on, lock
  // kept); otherwise the task ends there, and the coroutine goes on as a
  // task of its own once the future is settled. While it waits, the
  // coroutine holds no handle of the future: once nothing else does
  // either, nothing can settle it, and the coroutine's frame is destroyed
  // (as a task, its owner told: see Start). A coroutine that keeps a copy
  // of the future it awaits waits until it is settled or the runtime ends.
  class [[nodiscard]] Awaited {
   public:
    bool await_ready() const { return f_.Settled(); }
    template <class P>
    void await_suspend(std::coroutine_handle<P> h) {
      static_assert(std::is_base_of_v<internal::CoPromiseBase, P>,
                    "only a task::Co awaits a future");
      rt_->parked_->Park(std::move(f_), &f_, h, h.promise().root);
    }
    Result<js::Value> await_resume() const {
      rt_->AssertHeld();
      return f_.result();
    }

   private:
    friend class Runtime;
    Awaited(Runtime* rt, Future f) : rt_(rt), f_(std::move(f)) {}
    Runtime* rt_;
    // Empty while the coroutine waits.
    Future f_;
  };
  Awaited Await(Future f) { return Awaited(this, std::move(f)); }

  // Awaited once every future in `futures` is settled or `limit` has
  // passed, whichever comes first (look at each with Settled()); at once
  // when all are settled already or there are none. Its value is
  // undefined.
  Awaited AwaitSettledWithin(Duration limit, std::vector<Future> futures);

  // What a started coroutine's owner is told at its end: its result, or
  // the failure that escaped it.
  template <class T>
  using Done = internal::Done<T>;

  // Runs the coroutine `co` on this task until it ends or first waits,
  // then as tasks of its own as its waits end. `done` is called in the
  // task where `co` ends (lock held; so before Start returns when it never
  // waited). When `co` is destroyed while it waits (nothing can settle
  // what it awaits any more, or the runtime ends), `done` is told an
  // Abandoned failure, in the task that destroys it. `done` must not
  // throw. REQUIRES: inside a task of this runtime.
  template <class T>
  void Start(Co<T> co, Done<T> done) REQUIRES(mu_) {
    AssertHeld();
    internal::Adopt(std::move(co), std::move(done),
                    [this](const std::string& text) { Report(text); })
        .resume();
  }

  // Runs `co` and returns its result, keeping this task's thread until it
  // has ended (the lock is given up while it waits). For callers that
  // block anyway and are few; a failure that escapes `co` goes on up, and
  // so does Abandoned.
  template <class T>
  T Wait(Co<T> co) REQUIRES(mu_) {
    auto ended =
        std::make_shared<std::optional<std::expected<T, std::exception_ptr>>>();
    auto signal = std::make_shared<OneShot>();
    Start(std::move(co),
          [ended, signal](std::expected<T, std::exception_ptr> r) {
            ended->emplace(std::move(r));
            signal->Fire();
          });
    if (!signal->Fired()) Block([&signal] { signal->Wait(); });
    std::expected<T, std::exception_ptr> r = std::move(**ended);
    if (!r) std::rethrow_exception(r.error());
    if constexpr (!std::is_void_v<T>) return std::move(*r);
  }

  // Calls `fn` with the hub lock given up and returns its result with the
  // lock taken back. The first block of a task (or its end) lets the
  // caller of Run go on. If `fn` throws, the lock is taken back before the
  // failure goes on up. REQUIRES: inside a task of this runtime.
  template <class F>
  std::invoke_result_t<F&> Block(F fn) REQUIRES(mu_) {
    GiveUp lock_given_up(this);
    return fn();
  }

  // Block for calls that return a value or an error (Result or Status).
  template <class F>
    requires requires(std::invoke_result_t<F&> r) { r.error(); }
  std::invoke_result_t<F&> BlockErr(F fn) REQUIRES(mu_) {
    return Block(std::move(fn));
  }

  // Sleeps for `d` with the hub lock given up.
  void Sleep(Duration d) REQUIRES(mu_);

  // The future's value or error. Returns at once, keeping the lock, when
  // it is settled; otherwise gives the lock up until it is.
  Result<js::Value> Wait(const Future& f) REQUIRES(mu_);

  // Returns once every future in `futures` is settled or `limit` has
  // passed, whichever comes first; look at each with Settled(). When all
  // are settled already (or there are none) it returns at once, keeping
  // the lock; otherwise the lock is given up meanwhile.
  void SettledWithin(Duration limit, std::vector<Future> futures) REQUIRES(mu_);

  // Reports a failure through the sink given at the start.
  void Report(const std::string& text) const;

 private:
  using TaskFn = std::move_only_function<Status()>;
  // Called once, on the task's thread with the lock free, when the task
  // first gives the lock up (false) or ends without having done so (true).
  using OnYield = std::move_only_function<void(bool ended)>;
  struct Task;
  struct Repeat;

  // Gives the hub lock up for its lifetime: the current task stops being
  // current and, the first time, lets the caller of Run go on. Takes the
  // lock back when it ends, on every way out.
  class SCOPED_CAPABILITY GiveUp {
   public:
    explicit GiveUp(Runtime* rt) RELEASE(rt->mu_)
        : rt_(rt), task_(rt->ReleaseForBlock()) {}
    ~GiveUp() RELEASE() { rt_->RetakeAfterBlock(task_); }
    GiveUp(const GiveUp&) = delete;
    GiveUp& operator=(const GiveUp&) = delete;

   private:
    Runtime* rt_;
    Task* task_;
  };

  template <TaskBody F>
  static TaskFn MakeTask(F fn) {
    if constexpr (std::same_as<std::invoke_result_t<F&>, Status>) {
      return TaskFn(std::move(fn));
    } else {
      return [fn = std::move(fn)]() mutable -> Status {
        fn();
        return {};
      };
    }
  }

  // Stops the process when the calling thread runs a task of this
  // runtime: a new task would wait for the lock that the caller holds.
  void RefuseInsideTask() const;
  void StartAndWait(TaskFn fn);
  bool RunOnThisThread(TaskFn fn, std::move_only_function<bool()> on_block);
  // Runs `fn` as a task on a runner (the tasks' lane).
  void StartTask(TaskFn fn, OnYield on_yield);
  void StartEvery(Duration interval, TaskFn fn);
  // Arms the run of `r` at its tick, which arms the one after it.
  void ArmTick(const std::shared_ptr<Repeat>& r);
  // Arms the next tick of `r` (a task of it has just yielded).
  void ArmNext(const std::shared_ptr<Repeat>& r);
  Timer StartAfter(Duration delay, TaskFn fn);

  // The base of every task, on the thread that carries it.
  void TaskMain(Task& task, TaskFn fn);
  Task* ReleaseForBlock() RELEASE(mu_);
  void RetakeAfterBlock(Task* task) ACQUIRE(mu_);

  // The task that runs on this thread, if any (held or blocked).
  static thread_local Task* current_;

  FailureSink on_failure_;
  // The hub lock. Handed over in turn (LockOrder::kArrival): a connection
  // whose requests come back to back would otherwise take it again each
  // time before a waiting task woke, and hold everyone else up for as long
  // as it went on.
  Mutex mu_;
  Timers timers_;
  Pool pool_;
  Runners runners_;
  // The coroutines waiting for a future, shared with those futures'
  // callbacks, which may outlive the runtime.
  const std::shared_ptr<Parked> parked_;
};

}  // namespace kst::task
