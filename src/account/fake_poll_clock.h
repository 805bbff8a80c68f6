// For tests: a poll clock whose time moves only when the poll waits, by
// exactly the wait, so that a device-code poll of many minutes runs at
// once. While held, a wait blocks (as a real one would) until released or
// cancelled.
#pragma once

#include <chrono>
#include <vector>

#include "account/device.h"
#include "task/mutex.h"
#include "task/thread_annotations.h"

namespace kst::account {

class FakePollClock final : public PollClock {
 public:
  std::chrono::steady_clock::time_point Now() override {
    task::MutexLock lock(&mu_);
    return now_;
  }

  bool Wait(std::chrono::milliseconds d, const task::OneShot* cancel) override {
    task::MutexLock lock(&mu_);
    waits_.push_back(d);
    changed_.SignalAll();
    // The cancel signal has its own lock, so it is looked at now and then
    // rather than waited for.
    while (held_ && !(cancel != nullptr && cancel->Fired())) {
      changed_.WaitFor(&mu_, std::chrono::milliseconds(2));
    }
    if (cancel != nullptr && cancel->Fired()) return true;
    now_ += d;
    return false;
  }

  // Every wait asked for so far, in order.
  std::vector<std::chrono::milliseconds> Waits() {
    task::MutexLock lock(&mu_);
    return waits_;
  }

  // While held, waits block until Hold(false) or their cancel fires.
  void Hold(bool held) {
    task::MutexLock lock(&mu_);
    held_ = held;
    changed_.SignalAll();
  }

 private:
  task::Mutex mu_;
  task::CondVar changed_;
  std::chrono::steady_clock::time_point now_ GUARDED_BY(mu_){};
  std::vector<std::chrono::milliseconds> waits_ GUARDED_BY(mu_);
  bool held_ GUARDED_BY(mu_) = false;
};

}  // namespace kst::account
