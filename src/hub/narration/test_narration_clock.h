// For tests: a narration clock whose time moves only by Advance. A sleep
// blocks until the clock has been moved past its end; a timer fires from
// Advance, on the test's thread.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "hub/narration/narration_clock.h"

namespace kst::hub {

class FakeNarrationClock final : public NarrationClock {
 public:
  // Lets every sleep go, so that a hub whose test failed half-way can
  // still end.
  ~FakeNarrationClock() override { Release(); }

  void Sleep(Duration d) override {
    std::unique_lock lock(mu_);
    const Duration until = now_ + d;
    ++sleepers_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_ || now_ >= until; });
    --sleepers_;
    changed_.notify_all();
  }

  std::function<void()> After(Duration d, std::function<void()> fire) override {
    auto timer = std::make_shared<Timer>(Timer{Duration(0), std::move(fire)});
    std::lock_guard lock(mu_);
    timer->at = now_ + d;
    timers_.push_back(timer);
    return [this, weak = std::weak_ptr<Timer>(timer)] {
      const std::shared_ptr<Timer> t = weak.lock();
      std::lock_guard lock(mu_);
      if (t) std::erase(timers_, t);
    };
  }

  // Moves the time on by `d`: the sleeps that end by then return, and the
  // timers due by then fire, in order of their ends, before this returns.
  void Advance(Duration d) {
    std::vector<std::shared_ptr<Timer>> due;
    {
      std::lock_guard lock(mu_);
      now_ += d;
      std::stable_sort(
          timers_.begin(), timers_.end(),
          [](const auto& a, const auto& b) { return a->at < b->at; });
      while (!timers_.empty() && timers_.front()->at <= now_) {
        due.push_back(timers_.front());
        timers_.erase(timers_.begin());
      }
      changed_.notify_all();
    }
    for (const auto& t : due) t->fire();
  }

  // How many sleeps are under way.
  int Sleepers() {
    std::lock_guard lock(mu_);
    return sleepers_;
  }

  // How many timers wait to fire.
  size_t Timers() {
    std::lock_guard lock(mu_);
    return timers_.size();
  }

  // Ends every sleep now and every later one at once.
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  struct Timer {
    Duration at;
    std::function<void()> fire;
  };

  std::mutex mu_;
  std::condition_variable changed_;
  Duration now_{0};
  int sleepers_ = 0;
  bool released_ = false;
  std::vector<std::shared_ptr<Timer>> timers_;
};

}  // namespace kst::hub
