// A one-shot signal: it fires once and stays fired; any number of threads
// may wait for it. Firing it again does nothing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace kst::task {

class OneShot {
 public:
  OneShot() = default;
  OneShot(const OneShot&) = delete;
  OneShot& operator=(const OneShot&) = delete;

  // Fires the signal and wakes every waiter. Returns false when it had
  // fired already.
  bool Fire() {
    std::lock_guard<std::mutex> l(mu_);
    if (fired_) return false;
    fired_ = true;
    // Woken while the lock is held, so a waiter that returns and destroys
    // the signal cannot do so under our feet.
    cv_.notify_all();
    return true;
  }

  bool Fired() const {
    std::lock_guard<std::mutex> l(mu_);
    return fired_;
  }

  // Blocks until the signal has fired.
  void Wait() const {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [this] { return fired_; });
  }

  // Blocks until the signal has fired or `deadline` has passed; true when
  // it has fired.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline) const {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_until(l, deadline, [this] { return fired_; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool fired_ = false;
};

}  // namespace kst::task
