// A result that is settled once and carried from one hub task to those
// that wait for it.
#pragma once

#include <chrono>
#include <memory>

#include "base/error.h"
#include "js/value.h"
#include "task/one_shot.h"

namespace kst::task {

class Runtime;

// A shared handle: copies refer to the same result. The first Settle wins;
// every later one is ignored. Settle and Settled may be called from any
// thread, with or without the hub lock; waiting for a future is the
// runtime's business (Runtime::Wait, Runtime::SettledWithin), since it
// gives the hub lock up meanwhile.
class Future {
 public:
  // A fresh, unsettled future.
  Future();

  // Stores `result` and wakes every waiter, unless the future is settled
  // already. Returns whether this call settled it.
  bool Settle(Result<js::Value> result) const;

  bool Settled() const { return state_->done.Fired(); }

  // Whether both handles refer to the same future.
  bool SameAs(const Future& other) const { return state_ == other.state_; }

 private:
  friend class Runtime;

  struct State {
    Mutex mu;  // orders competing settles
    bool claimed GUARDED_BY(mu) = false;
    Result<js::Value> result;
    OneShot done;
  };

  // The settled result. REQUIRES: Settled().
  const Result<js::Value>& result() const { return state_->result; }
  // Plain blocking waits, for the runtime to make inside a blocking call.
  void WaitSettled() const { state_->done.Wait(); }
  bool WaitSettledUntil(std::chrono::steady_clock::time_point t) const {
    return state_->done.WaitUntil(t);
  }

  std::shared_ptr<State> state_;
};

}  // namespace kst::task
