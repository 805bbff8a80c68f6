// Points, sizes and rectangles in screen points.
//
// Unless a function says otherwise, coordinates are global with the origin
// at the top left of the main display and y growing downwards, as the
// accessibility API and window lists give them. Only AppKit's own frames
// (screens, windows) count from the bottom left.
#pragma once

namespace kst::mac::platform {

struct Point {
  double x = 0, y = 0;
  bool operator==(const Point&) const = default;
};

struct Rect {
  double x = 0, y = 0, w = 0, h = 0;

  double MaxX() const { return x + w; }
  double MaxY() const { return y + h; }
  // A point on the minimum x or y edge is inside, one on the maximum edges
  // is outside; an empty rectangle holds nothing.
  bool Contains(Point p) const {
    return w > 0 && h > 0 && p.x >= x && p.x < MaxX() && p.y >= y &&
           p.y < MaxY();
  }
  bool operator==(const Rect&) const = default;
};

}  // namespace kst::mac::platform
