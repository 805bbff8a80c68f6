// The geometric records the integrations pass around. Screen values are
// global screen points as accessibility reports them (origin at the top
// left of the main display, y growing downward); a Box holds a device's
// own coordinates (Android pixels, simulated-device points).
#pragma once

#include <tuple>

#include "bridge/decode.h"

namespace kst::integrations::lib {

struct Point {
  double x = 0, y = 0;
  static auto Fields() {
    return std::tuple{bridge::Field("x", &Point::x),
                      bridge::Field("y", &Point::y)};
  }
};

struct Rect {
  double x = 0, y = 0, w = 0, h = 0;
  static auto Fields() {
    return std::tuple{
        bridge::Field("x", &Rect::x), bridge::Field("y", &Rect::y),
        bridge::Field("w", &Rect::w), bridge::Field("h", &Rect::h)};
  }
};

// Left and top inclusive, right and bottom exclusive.
struct Box {
  double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  static auto Fields() {
    return std::tuple{
        bridge::Field("x1", &Box::x1), bridge::Field("y1", &Box::y1),
        bridge::Field("x2", &Box::x2), bridge::Field("y2", &Box::y2)};
  }
};

struct Size {
  double w = 0, h = 0;
  static auto Fields() {
    return std::tuple{bridge::Field("w", &Size::w),
                      bridge::Field("h", &Size::h)};
  }
};

// A screen's size in points and its pixels per point.
struct ScreenSize {
  double w = 0, h = 0, scale = 0;
  static auto Fields() {
    return std::tuple{bridge::Field("w", &ScreenSize::w),
                      bridge::Field("h", &ScreenSize::h),
                      bridge::Field("scale", &ScreenSize::scale)};
  }
};

}  // namespace kst::integrations::lib
