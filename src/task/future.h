// A result that is settled once and carried from one hub task to those
// that wait for it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "base/error.h"
#include "js/value.h"
#include "task/mutex.h"
#include "task/one_shot.h"
#include "task/thread_annotations.h"

namespace kst::task {

class Runtime;

// A shared handle: copies refer to the same result. The first Settle wins;
// every later one is ignored. Settle, Settled and Then may be called from
// any thread, with or without the hub lock; waiting for a future is the
// runtime's business (Runtime::Await, Runtime::When, Runtime::Wait), since
// it gives the hub lock up meanwhile.
class Future {
 public:
  // A fresh, unsettled future.
  Future();

  // Stores `result` and wakes every waiter, unless the future is settled
  // already. Returns whether this call settled it.
  bool Settle(Result<js::Value> result) const;

  bool Settled() const { return state_->done.Fired(); }

  // Calls `fn` once the future is settled: at once, on this thread, when
  // it is; otherwise on the thread that settles it, right after. `fn` must
  // be quick and must not take the hub lock (it may start a task).
  void Then(std::move_only_function<void()> fn) const;

  // Whether both handles refer to the same future.
  bool SameAs(const Future& other) const { return state_ == other.state_; }

 private:
  friend class Runtime;
  friend class Parked;

  struct State {
    // Orders competing settles, and settles with Then. The result is
    // written under it in the same step that marks it stored: a callback
    // that Then runs at once, on another thread, reads it only after
    // having seen `stored` under this lock.
    Mutex mu;
    // The result is stored; what Then adds from now on runs at once.
    bool stored GUARDED_BY(mu) = false;
    std::vector<std::move_only_function<void()>> then GUARDED_BY(mu);
    Result<js::Value> result GUARDED_BY(mu);
    OneShot done;
  };

  explicit Future(std::shared_ptr<State> state) : state_(std::move(state)) {}

  // A copy of the settled result. REQUIRES: Settled(), or a callback of
  // Then running.
  Result<js::Value> result() const {
    MutexLock l(&state_->mu);
    return state_->result;
  }
  // Plain blocking waits, for the runtime to make inside a blocking call.
  void WaitSettled() const { state_->done.Wait(); }
  bool WaitSettledUntil(std::chrono::steady_clock::time_point t) const {
    return state_->done.WaitUntil(t);
  }

  std::shared_ptr<State> state_;
};

}  // namespace kst::task
