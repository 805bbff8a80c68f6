#include "task/pool.h"

#include <algorithm>
#include <utility>

namespace kst::task {

Pool::Pool(std::chrono::nanoseconds idle_limit) : idle_limit_(idle_limit) {}

Pool::~Pool() {
  Stop();
  Wait();
}

Status Pool::Submit(std::move_only_function<void()> job) {
  {
    MutexLock l(&mu_);
    if (!idle_.empty()) {
      Slot* slot = idle_.back();
      idle_.pop_back();
      slot->job = std::move(job);
      slot->wake.Signal();
      return {};
    }
  }
  // Started outside the lock: a thread start may take a while, and jobs
  // handed to idle threads meanwhile need not wait for it.
  return threads_.Spawn(
      [this, job = std::move(job)]() mutable { ThreadMain(std::move(job)); });
}

void Pool::Stop() {
  MutexLock l(&mu_);
  stopping_ = true;
  for (Slot* slot : idle_) {
    slot->stop = true;
    slot->wake.Signal();
  }
  idle_.clear();
}

size_t Pool::Idle() const {
  MutexLock l(&mu_);
  return idle_.size();
}

void Pool::ThreadMain(std::move_only_function<void()> job) {
  Slot slot;
  for (;;) {
    job();
    // What the job holds goes before the thread waits (or ends).
    job = nullptr;
    MutexLock l(&mu_);
    if (stopping_) return;
    idle_.push_back(&slot);
    const auto deadline = std::chrono::steady_clock::now() + idle_limit_;
    // Submit takes the slot off the idle list before it hands a job over,
    // so a thread whose wait runs out without a job is still on the list.
    bool woken = true;
    while (woken && !slot.job && !slot.stop) {
      woken = slot.wake.WaitUntil(&mu_, deadline);
    }
    if (!slot.job && !slot.stop) {
      idle_.erase(std::ranges::find(idle_, &slot));
      return;
    }
    if (!slot.job) return;  // stopped
    job = std::move(slot.job);
    slot.job = nullptr;
  }
}

}  // namespace kst::task
