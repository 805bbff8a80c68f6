// The waits of voice narration: the short pause of a stopping run, in
// which picks still on their way join it, and the hour a kept recording
// waits for a retry. A hub waits in real time on its own runtime; tests
// give it a clock they move on by hand, so that what lands inside a wait
// and what the end of a wait does are shown without waiting.
#pragma once

#include <chrono>
#include <functional>

namespace kst::hub {

class NarrationClock {
 public:
  using Duration = std::chrono::milliseconds;

  virtual ~NarrationClock() = default;

  // Returns once `d` has passed. Blocks: the hub calls it with the hub
  // lock given up.
  virtual void Sleep(Duration d) = 0;

  // Calls `fire` once `d` has passed, on a thread of the clock's without
  // any lock of the hub, unless the returned stop is called first. The
  // stop may be called from any thread, more than once, also after the
  // fire.
  virtual std::function<void()> After(Duration d,
                                      std::function<void()> fire) = 0;
};

}  // namespace kst::hub
