// Mapping between a point on the Mac's screen and a pixel of an emulated
// device's display shown inside a window there, and back, for displays
// turned by the device's rotation or by the emulator window being turned
// on the desk. Pure computations; rounding to whole pixels or points is
// floor(v + 0.5) throughout.
#pragma once

#include <optional>
#include <string_view>
#include <tuple>
#include <vector>

#include "bridge/decode.h"
#include "integrations/lib/geometry.h"

namespace kst::integrations::lib {

// One mapped point.
struct Mapping {
  double x = 0;  // device pixel column
  double y = 0;  // device pixel row
  // Whether the area's and the device's aspect ratios agree within 4 %
  // and the point lies inside the area.
  bool sure = false;
  Size size;  // the display size used, in the mapping's orientation
  Rect area;  // the screen rectangle the point was mapped through
  // Degrees clockwise by which the display's picture is turned inside
  // the area (0, 90, 180 or 270); set only by the turned mapping.
  std::optional<int> theta;

  static auto Fields() {
    return std::tuple{
        bridge::Field("x", &Mapping::x),
        bridge::Field("y", &Mapping::y),
        bridge::Field("sure", &Mapping::sure),
        bridge::Field("size", &Mapping::size),
        bridge::Field("area", &Mapping::area),
        bridge::Field("theta", &Mapping::theta, bridge::Omit::kEmpty)};
  }
};

// Where a pick or hover happened on the screen.
struct Where {
  std::optional<Point> point;
  std::optional<Rect> rect;         // the element under the pointer
  std::optional<Rect> window_rect;  // the emulator's window

  static auto Fields() {
    return std::tuple{bridge::Field("point", &Where::point),
                      bridge::Field("rect", &Where::rect),
                      bridge::Field("windowRect", &Where::window_rect)};
  }
};

// How a device's display is turned: `turn`, the emulator window's turn
// on the desk in degrees (0, 90, 180, 270), and `rotation`, the display's
// own rotation in quarter turns; each may be unknown.
struct View {
  std::optional<int> turn;
  std::optional<int> rotation;

  static auto Fields() {
    return std::tuple{bridge::Field("turn", &View::turn),
                      bridge::Field("rotation", &View::rotation)};
  }
};

// The emulator window's title bar, in points.
inline constexpr double kTitleBar = 28;
// How far the aspect ratios of area and display may differ for a sure
// mapping.
inline constexpr double kRatioSlack = 0.04;

// floor(v + 0.5): halves go up, also below zero (-0.5 gives 0).
double RoundHalfUp(double v);

// The decimal number `text`, whole; NaN when it is not one or lies out of
// range.
double JsNumber(std::string_view text);

// `point` in `area` as a pixel of a display of `size`, the size turned
// to the area's orientation; x and y scale separately. None when
// anything is missing or has no extent.
std::optional<Mapping> ToDevice(const std::optional<Point>& point,
                                const std::optional<Rect>& area,
                                const std::optional<Size>& size);

// ToDevice through each area given, in order: the first sure mapping,
// else the first one marked not sure, else none.
std::optional<Mapping> BestDeviceMapping(
    const std::optional<Point>& point,
    const std::vector<std::optional<Rect>>& areas,
    const std::optional<Size>& size);

// `point` in `area` whose picture of a display of `size` (in the
// display's current orientation) is turned by `theta` degrees clockwise;
// one scale for both axes.
std::optional<Mapping> ToDeviceTurned(const std::optional<Point>& point,
                                      const std::optional<Rect>& area,
                                      const std::optional<Size>& size,
                                      int theta);

// The pick at `where` on an emulator whose display `wm size` reports as
// `size`: turned by `view` when its turn is known and the window is,
// else the best of the element's rectangle and the window's content.
std::optional<Mapping> MapToDevice(const std::optional<Size>& size,
                                   const Where& where,
                                   const std::optional<View>& view);

// `box` of a display of `size` (in the area's orientation) as a screen
// rectangle in `area`.
Rect DeviceToScreen(const Box& box, const Rect& area, const Size& size);

// The inverse of ToDeviceTurned for `box`.
Rect DeviceToScreenTurned(const Box& box, const Rect& area, const Size& size,
                          int theta);

// The emulator window's turn (0, 90, 180, 270) read from the console's
// answer to "sensor get acceleration"; 0 when the answer does not read.
int TurnFromGravity(std::string_view reading);

}  // namespace kst::integrations::lib
