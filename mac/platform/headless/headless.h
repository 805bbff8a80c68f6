// What the headless platform offers beyond the interfaces: serving the
// main queue for a while (tests and the driver), moving the clock, and
// what the last screen capture was asked for.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "mac/platform/screen_capture.h"

namespace kst::mac::headless {

// Serves the main queue on the calling thread until `done` holds (checked
// between tasks and every few milliseconds while idle) or `limit` passes;
// whether `done` held. The calling thread is the main thread meanwhile.
bool RunMainUntil(const std::function<bool()>& done,
                  std::chrono::milliseconds limit);

// Moves the wall clock (platform::Now) forward by `by`, as if that much
// time had passed. Timers on the main queue keep their own pace.
void AdvanceClock(std::chrono::milliseconds by);

// What the last screen capture of this process was asked for; none before
// the first. Any thread.
std::optional<platform::CaptureConfig> LastCaptureConfig();

// Paints the shown overlay panels over `image`, which shows `area` (top-left
// global points) of the screen. Any thread.
void CompositePanels(platform::Image& image, platform::Rect area);

}  // namespace kst::mac::headless
