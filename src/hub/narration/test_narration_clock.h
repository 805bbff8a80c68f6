// For tests: a narration clock whose time moves only by Advance. A sleep
// blocks until the clock has been moved past its end; a timer fires from
// Advance, on the test's thread.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "hub/narration/narration_clock.h"
#include "task/mutex.h"
#include "task/thread_annotations.h"

namespace kst::hub {

class FakeNarrationClock final : public NarrationClock {
 public:
  // Lets every sleep go, so that a hub whose test failed half-way can
  // still end.
  ~FakeNarrationClock() override { Release(); }

  void Sleep(Duration d) override {
    task::MutexLock lock(&mu_);
    const Duration until = now_ + d;
    ++sleepers_;
    changed_.SignalAll();
    while (!released_ && now_ < until) changed_.Wait(&mu_);
    --sleepers_;
    changed_.SignalAll();
  }

  std::function<void()> After(Duration d, std::function<void()> fire) override {
    auto timer = std::make_shared<Timer>(Timer{Duration(0), std::move(fire)});
    task::MutexLock lock(&mu_);
    timer->at = now_ + d;
    timers_.push_back(timer);
    return [this, weak = std::weak_ptr<Timer>(timer)] {
      const std::shared_ptr<Timer> t = weak.lock();
      task::MutexLock lock(&mu_);
      if (t) std::erase(timers_, t);
    };
  }

  // Moves the time on by `d`: the sleeps that end by then return, and the
  // timers due by then fire, in order of their ends, before this returns.
  void Advance(Duration d) {
    std::vector<std::shared_ptr<Timer>> due;
    {
      task::MutexLock lock(&mu_);
      now_ += d;
      std::stable_sort(
          timers_.begin(), timers_.end(),
          [](const auto& a, const auto& b) { return a->at < b->at; });
      while (!timers_.empty() && timers_.front()->at <= now_) {
        due.push_back(timers_.front());
        timers_.erase(timers_.begin());
      }
      changed_.SignalAll();
    }
    for (const auto& t : due) t->fire();
  }

  // How many sleeps are under way.
  int Sleepers() {
    task::MutexLock lock(&mu_);
    return sleepers_;
  }

  // How many timers wait to fire.
  size_t Timers() {
    task::MutexLock lock(&mu_);
    return timers_.size();
  }

  // Ends every sleep now and every later one at once.
  void Release() {
    task::MutexLock lock(&mu_);
    released_ = true;
    changed_.SignalAll();
  }

 private:
  struct Timer {
    Duration at;
    std::function<void()> fire;
  };

  task::Mutex mu_;
  task::CondVar changed_;
  Duration now_ GUARDED_BY(mu_){0};
  int sleepers_ GUARDED_BY(mu_) = 0;
  bool released_ GUARDED_BY(mu_) = false;
  std::vector<std::shared_ptr<Timer>> timers_ GUARDED_BY(mu_);
};

}  // namespace kst::hub
