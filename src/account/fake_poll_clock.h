// For tests: a poll clock whose time moves only when the poll waits, by
// exactly the wait, so that a device-code poll of many minutes runs at
// once. While held, a wait blocks (as a real one would) until released or
// cancelled.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "account/device.h"

namespace kst::account {

class FakePollClock final : public PollClock {
 public:
  std::chrono::steady_clock::time_point Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }

  bool Wait(std::chrono::milliseconds d, const task::OneShot* cancel) override {
    std::unique_lock lock(mu_);
    waits_.push_back(d);
    changed_.notify_all();
    // The cancel signal has its own lock, so it is looked at now and then
    // rather than waited for.
    while (held_ && !(cancel != nullptr && cancel->Fired())) {
      changed_.wait_for(lock, std::chrono::milliseconds(2));
    }
    if (cancel != nullptr && cancel->Fired()) return true;
    now_ += d;
    return false;
  }

  // Every wait asked for so far, in order.
  std::vector<std::chrono::milliseconds> Waits() {
    std::lock_guard lock(mu_);
    return waits_;
  }

  // While held, waits block until Hold(false) or their cancel fires.
  void Hold(bool held) {
    std::lock_guard lock(mu_);
    held_ = held;
    changed_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::chrono::steady_clock::time_point now_{};
  std::vector<std::chrono::milliseconds> waits_;
  bool held_ = false;
};

}  // namespace kst::account
