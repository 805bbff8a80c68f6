// A one-shot signal: it fires once and stays fired; any number of threads
// may wait for it. Firing it again does nothing.
#pragma once

#include <chrono>

#include "task/mutex.h"
#include "task/thread_annotations.h"

namespace kst::task {

class OneShot {
 public:
  OneShot() = default;
  OneShot(const OneShot&) = delete;
  OneShot& operator=(const OneShot&) = delete;

  // Fires the signal and wakes every waiter. Returns false when it had
  // fired already.
  bool Fire() {
    MutexLock l(&mu_);
    if (fired_) return false;
    fired_ = true;
    // Woken while the lock is held, so a waiter that returns and destroys
    // the signal cannot do so under our feet.
    cv_.SignalAll();
    return true;
  }

  bool Fired() const {
    MutexLock l(&mu_);
    return fired_;
  }

  // Blocks until the signal has fired.
  void Wait() const {
    MutexLock l(&mu_);
    while (!fired_) cv_.Wait(&mu_);
  }

  // Blocks until the signal has fired or `deadline` has passed; true when
  // it has fired.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline) const {
    MutexLock l(&mu_);
    while (!fired_) {
      if (!cv_.WaitUntil(&mu_, deadline)) return fired_;
    }
    return true;
  }

 private:
  mutable Mutex mu_;
  mutable CondVar cv_;
  bool fired_ GUARDED_BY(mu_) = false;
};

}  // namespace kst::task
