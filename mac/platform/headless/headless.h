// What the headless platform offers beyond the interfaces: serving the
// main queue for a while (tests and the driver) and moving the clock.
#pragma once

#include <chrono>
#include <functional>

namespace kst::mac::headless {

// Serves the main queue on the calling thread until `done` holds (checked
// between tasks and every few milliseconds while idle) or `limit` passes;
// whether `done` held. The calling thread is the main thread meanwhile.
bool RunMainUntil(const std::function<bool()>& done,
                  std::chrono::milliseconds limit);

// Moves the wall clock (platform::Now) forward by `by`, as if that much
// time had passed. Timers on the main queue keep their own pace.
void AdvanceClock(std::chrono::milliseconds by);

}  // namespace kst::mac::headless
