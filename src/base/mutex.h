// A plain (not re-entrant) mutual-exclusion lock that clang's
// thread-safety analysis knows as a lock, scoped helpers that take it or
// give it up for the length of a block, and the condition a holder waits
// on. Every lock in the tree is this one, so a forgotten lock is a compile
// error under clang's -Wthread-safety, not a race found later. It lives in
// the bottom package so that every package, base included, can lock with
// it; task/mutex.h gives the same types their task:: names for the
// packages above task. This is the one file that names std::mutex.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/thread_annotations.h"

namespace kst {

// Who takes a lock that is given up while others wait for it.
enum class LockOrder {
  // Whoever asks first once it is free, also a thread that has just given
  // it up: the cheapest hand-over, but a thread that takes it again and
  // again can keep a waiting one out for as long as it goes on.
  kAny,
  // The thread that has waited longest: the lock passes straight to it.
  // For a lock that many threads take in turn, where each must get its
  // turn soon (the hub lock).
  kArrival,
};

class CAPABILITY("mutex") Mutex {
 public:
  // Constant: a Mutex at namespace scope is ready before any code runs.
  explicit constexpr Mutex(LockOrder order = LockOrder::kAny)
      : fifo_(order == LockOrder::kArrival) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // Waits as long as it takes. Taking it twice on one thread deadlocks.
  void Lock() ACQUIRE() {
    if (fifo_) {
      LockInTurn();
    } else {
      mu_.lock();
    }
  }
  void Unlock() RELEASE() {
    if (fifo_) {
      UnlockInTurn();
    } else {
      mu_.unlock();
    }
  }
  bool TryLock() TRY_ACQUIRE(true) {
    if (!fifo_) return mu_.try_lock();
    std::lock_guard<std::mutex> l(mu_);
    if (held_) return false;
    held_ = true;
    return true;
  }

  // The lower-case names make the lock usable with
  // std::condition_variable_any, which gives it up while it waits.
  void lock() ACQUIRE() { Lock(); }
  void unlock() RELEASE() { Unlock(); }

 private:
  // A thread waiting for its turn (LockOrder::kArrival), on its own stack.
  struct Waiter {
    std::condition_variable cv;
    bool granted = false;
    Waiter* next = nullptr;
  };

  void LockInTurn() NO_THREAD_SAFETY_ANALYSIS {
    std::unique_lock<std::mutex> l(mu_);
    // While anyone waits the lock is never free: it passes from holder to
    // waiter, so nobody can take it out of turn.
    if (!held_) {
      held_ = true;
      return;
    }
    Waiter w;
    (last_ != nullptr ? last_->next : first_) = &w;
    last_ = &w;
    w.cv.wait(l, [&w] { return w.granted; });
  }

  void UnlockInTurn() NO_THREAD_SAFETY_ANALYSIS {
    std::lock_guard<std::mutex> l(mu_);
    Waiter* w = first_;
    if (w == nullptr) {
      held_ = false;
      return;
    }
    first_ = w->next;
    if (first_ == nullptr) last_ = nullptr;
    w->granted = true;
    // Under mu_: the waiter cannot see `granted` and leave (taking its
    // condition with it) before this call is done with it.
    w->cv.notify_one();
  }

  const bool fifo_;
  // kAny: the lock itself. kArrival: guards the fields below.
  std::mutex mu_;
  bool held_ = false;
  Waiter* first_ = nullptr;
  Waiter* last_ = nullptr;
};

// Holds `mu` from construction to destruction.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex* mu) ACQUIRE(mu) : mu_(mu) { mu_->Lock(); }
  ~MutexLock() RELEASE() { mu_->Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex* mu_;
};

// Gives a held `mu` up from construction to destruction.
class SCOPED_CAPABILITY MutexUnlock {
 public:
  explicit MutexUnlock(Mutex* mu) RELEASE(mu) : mu_(mu) { mu_->Unlock(); }
  ~MutexUnlock() RELEASE() { mu_->Lock(); }
  MutexUnlock(const MutexUnlock&) = delete;
  MutexUnlock& operator=(const MutexUnlock&) = delete;

 private:
  Mutex* mu_;
};

// A condition to wait on while holding a Mutex, which the wait gives up
// and takes back. Waits may wake without a signal: test the condition in
// a loop, in the function that holds the lock (a predicate lambda would
// read guarded state outside the analysis).
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void Wait(Mutex* mu) REQUIRES(mu) { cv_.wait(*mu); }
  // False once `deadline` has passed.
  bool WaitUntil(Mutex* mu, std::chrono::steady_clock::time_point deadline)
      REQUIRES(mu) {
    return cv_.wait_until(*mu, deadline) == std::cv_status::no_timeout;
  }
  // False once `limit` has passed.
  template <class Rep, class Period>
  bool WaitFor(Mutex* mu, std::chrono::duration<Rep, Period> limit)
      REQUIRES(mu) {
    return cv_.wait_for(*mu, limit) == std::cv_status::no_timeout;
  }
  void Signal() { cv_.notify_one(); }
  void SignalAll() { cv_.notify_all(); }

 private:
  std::condition_variable_any cv_;
};

}  // namespace kst
