#include "task/timers.h"

#include <utility>

namespace kst::task {

Timers::Timers() {
  thread_ = std::thread([this] { Loop(); });
}

Timers::~Timers() { Stop(); }

Timers::Clock::time_point Timers::After(std::chrono::nanoseconds d) {
  const auto now = Clock::now();
  if (d > Clock::time_point::max() - now) return Clock::time_point::max();
  return now + d;
}

void Timers::Arm(Clock::time_point when, Fire fire) {
  {
    MutexLock l(&mu_);
    if (stopping_) return;
    armed_.emplace(when, std::move(fire));
  }
  cv_.SignalAll();
}

void Timers::Stop() {
  // Let go of outside the lock: what they hold may be the last handle of
  // a future a coroutine waits for, whose frame is then handed back.
  std::multimap<Clock::time_point, Fire> dropped;
  {
    MutexLock l(&mu_);
    stopping_ = true;
    dropped.swap(armed_);
  }
  cv_.SignalAll();
  if (thread_.joinable()) thread_.join();
  dropped.clear();
}

void Timers::Loop() {
  MutexLock l(&mu_);
  while (!stopping_) {
    if (armed_.empty()) {
      cv_.Wait(&mu_);
      continue;
    }
    auto first = armed_.begin();
    if (Clock::now() < first->first) {
      // A copy: the wait reads its deadline again after waking, when the
      // entry may have gone with the end.
      const Clock::time_point deadline = first->first;
      cv_.WaitUntil(&mu_, deadline);
      continue;
    }
    Fire fire = std::move(first->second);
    armed_.erase(first);
    MutexUnlock unlocked(&mu_);
    fire();
    // What it holds goes before the lock is taken back.
    fire = nullptr;
  }
}

bool Timer::Stop() const {
  if (!state_) return false;
  std::move_only_function<Status()> dropped;
  {
    MutexLock l(&state_->mu);
    if (!state_->pending) return false;
    state_->pending = false;
    dropped = std::move(state_->fn);
  }
  return true;
}

std::move_only_function<Status()> Timer::Take() const {
  MutexLock l(&state_->mu);
  if (!state_->pending) return nullptr;
  state_->pending = false;
  return std::move(state_->fn);
}

}  // namespace kst::task
