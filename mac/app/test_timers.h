// For tests: a steady clock that moves only when told, and the timers
// scheduled on it, run in order of their time as the clock passes them.
#pragma once

#include <chrono>
#include <functional>
#include <vector>

namespace kst::mac {

class TestTimers {
 public:
  using Clock = std::chrono::steady_clock;

  Clock::time_point now() const { return now_; }
  size_t pending() const { return timers_.size(); }

  // Runs `task` once the clock has moved `delay` past now.
  void After(std::chrono::milliseconds delay, std::function<void()> task) {
    timers_.push_back({now_ + delay, std::move(task)});
  }

  // Moves the clock on by `by`, running each timer that falls due at its
  // own time (timers they schedule included).
  void Advance(std::chrono::milliseconds by) {
    const Clock::time_point until = now_ + by;
    for (;;) {
      auto next = timers_.end();
      for (auto it = timers_.begin(); it != timers_.end(); ++it) {
        if (it->due <= until &&
            (next == timers_.end() || it->due < next->due)) {
          next = it;
        }
      }
      if (next == timers_.end()) break;
      now_ = next->due;
      std::function<void()> task = std::move(next->task);
      timers_.erase(next);
      task();
    }
    now_ = until;
  }

 private:
  struct Timer {
    Clock::time_point due;
    std::function<void()> task;
  };
  Clock::time_point now_{std::chrono::seconds(1000)};
  std::vector<Timer> timers_;
};

}  // namespace kst::mac
