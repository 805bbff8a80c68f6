// How a simulated device's screen lies on the Mac's screen: what the iOS
// Simulator's surface needs to map device boxes back to screen points.
#pragma once

#include <optional>
#include <tuple>

#include "bridge/decode.h"
#include "integrations/app.h"
#include "integrations/lib/geometry.h"

namespace kst::integrations {

// The on-screen origin of the device's screen in screen points, and the
// screen points per device point.
struct SimMapping {
  double x = 0, y = 0, k = 0;

  // The screen rectangle of `box` (device points), each value rounded
  // half up.
  lib::Rect ToScreen(const lib::Box& box) const;

  static auto Fields() {
    return std::tuple{bridge::Field("x", &SimMapping::x),
                      bridge::Field("y", &SimMapping::y),
                      bridge::Field("k", &SimMapping::k)};
  }
};

// The mapping of the device whose screen measures `points` onto the
// on-screen frame `screen_rect`; none when either is missing, the frame
// is empty, or its shape is more than 3 % away from the device's (a
// skewed mapping is worse than none).
std::optional<SimMapping> ScreenMapping(
    const std::optional<lib::Rect>& screen_rect,
    const std::optional<lib::ScreenSize>& points);

// Whether the app is the iOS Simulator.
bool IsSimulator(const App& app);

}  // namespace kst::integrations
