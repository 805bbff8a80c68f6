// The runtime's timers: one thread that calls each armed function at its
// time, in time order. What it calls must be quick (it posts work: a task
// to run, a future to settle); the thread never runs a task itself.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <thread>

#include "base/error.h"
#include "task/mutex.h"
#include "task/thread_annotations.h"

namespace kst::task {

class Timers {
 public:
  using Clock = std::chrono::steady_clock;
  using Fire = std::move_only_function<void()>;

  // Starts the timer thread.
  Timers();
  // Stop.
  ~Timers();
  Timers(const Timers&) = delete;
  Timers& operator=(const Timers&) = delete;

  // Calls `fire` on the timer thread at `when` (at once when it has
  // passed); nothing once stopped. Any thread.
  void Arm(Clock::time_point when, Fire fire) EXCLUDES(mu_);

  // Ends the thread; what was armed and has not fired is dropped uncalled,
  // on this thread, outside the timers' lock. Waits for a call under way.
  void Stop() EXCLUDES(mu_);

  // now + d, saturated, so that a huge limit means "for ever".
  static Clock::time_point After(std::chrono::nanoseconds d);

 private:
  void Loop() EXCLUDES(mu_);

  Mutex mu_;
  CondVar cv_;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::multimap<Clock::time_point, Fire> armed_ GUARDED_BY(mu_);
  std::thread thread_;
};

// The handle of a one-shot timer (Runtime::After). Copies refer to the
// same timer. A default handle refers to no timer.
class Timer {
 public:
  Timer() = default;

  // Cancels the run if the timer has not fired yet and returns true; once
  // it has fired (or was stopped) does nothing and returns false. Any
  // thread, with or without the hub lock.
  bool Stop() const;

 private:
  friend class Runtime;
  struct State {
    Mutex mu;
    bool pending GUARDED_BY(mu) = true;
    std::move_only_function<Status()> fn GUARDED_BY(mu);
  };
  explicit Timer(std::shared_ptr<State> state) : state_(std::move(state)) {}
  // What is to run, taken once: empty when stopped first.
  std::move_only_function<Status()> Take() const;
  std::shared_ptr<State> state_;
};

}  // namespace kst::task
