// Timers a test can drive. Code that waits a while before it tries again
// is given an After instead of sleeping: a hub hands it the runtime's
// timers, a process without a runtime timers of their own, and a test
// ManualTimers (task/test_after.h), whose time moves only when the test
// fires them, so that every retry and the give-up are shown without
// waiting.
#pragma once

#include <chrono>
#include <functional>

namespace kst::task {

class Runtime;

// Runs `fire` once `delay` has passed, unless the returned stop is called
// first. The stop says whether it stopped the run (false once `fire` has
// run or was stopped) and may be called from any thread, more than once.
using After = std::function<std::function<bool()>(
    std::chrono::milliseconds delay, std::function<void()> fire)>;

// Timers of `rt`: each `fire` runs as a task of `rt`, holding its lock.
// `rt` must outlive the timers started through it.
After RuntimeAfter(Runtime& rt);

// Timers for a process without a runtime: each pending timer waits on a
// thread of its own, which `fire` runs on and which a stop ends at once.
After ThreadAfter();

// Returns once a timer of `delay` started through `after` has fired, or
// has been dropped unfired (its timers ended). Blocks the calling thread:
// for callers that are no task and have nothing to do meanwhile, and for
// work a task already runs with the lock given up.
void WaitOut(const After& after, std::chrono::milliseconds delay);

}  // namespace kst::task
