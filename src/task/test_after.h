// For tests: timers whose time moves only when the test fires them, so
// that code given them retries at once, as often as the test says, and
// its give-up is reached without waiting.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "task/after.h"
#include "task/mutex.h"
#include "task/thread_annotations.h"

namespace kst::task {

// Not copyable: its timers refer to it.
class ManualTimers {
 public:
  // Timers started through it wait here until fired. It must outlive
  // them.
  After after() {
    return [this](std::chrono::milliseconds delay,
                  std::function<void()> fire) -> std::function<bool()> {
      auto timer = std::make_shared<Timer>(delay, std::move(fire));
      MutexLock lock(&mu_);
      pending_.push_back(timer);
      changed_.SignalAll();
      return [this, timer] {
        MutexLock lock(&mu_);
        for (auto it = pending_.begin(); it != pending_.end(); ++it) {
          if (*it == timer) {
            pending_.erase(it);
            return true;
          }
        }
        return false;
      };
    };
  }

  // The delays of the timers waiting to fire, oldest first.
  std::vector<std::chrono::milliseconds> Pending() const {
    MutexLock lock(&mu_);
    std::vector<std::chrono::milliseconds> out;
    for (const auto& t : pending_) out.push_back(t->delay);
    return out;
  }

  // Waits up to `limit` for a timer to be started, then fires the oldest
  // on this thread and returns its delay; nothing when none came.
  std::optional<std::chrono::milliseconds> FireNext(
      std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    std::shared_ptr<Timer> timer;
    {
      const auto deadline = std::chrono::steady_clock::now() + limit;
      MutexLock lock(&mu_);
      while (pending_.empty()) {
        if (!changed_.WaitUntil(&mu_, deadline) && pending_.empty()) {
          return std::nullopt;
        }
      }
      timer = std::move(pending_.front());
      pending_.pop_front();
    }
    timer->fire();
    return timer->delay;
  }

 private:
  struct Timer {
    Timer(std::chrono::milliseconds d, std::function<void()> f)
        : delay(d), fire(std::move(f)) {}
    std::chrono::milliseconds delay;
    std::function<void()> fire;
  };

  mutable Mutex mu_;
  CondVar changed_;
  std::deque<std::shared_ptr<Timer>> pending_ GUARDED_BY(mu_);
};

}  // namespace kst::task
