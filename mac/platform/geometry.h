// Points, sizes and rectangles in screen points.
//
// Unless a function says otherwise, coordinates are global with the origin
// at the top left of the main display and y growing downwards, as the
// accessibility API and window lists give them. Only AppKit's own frames
// (screens, windows) count from the bottom left.
#pragma once

#include <algorithm>

namespace kst::mac::platform {

struct Point {
  double x = 0, y = 0;
  bool operator==(const Point&) const = default;
};

struct Size {
  double w = 0, h = 0;
  bool operator==(const Size&) const = default;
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
  // This rectangle with `d` points more on every side (less when `d` is
  // negative).
  Rect Grown(double d) const { return {x - d, y - d, w + 2 * d, h + 2 * d}; }
  bool operator==(const Rect&) const = default;
};

// The area both rectangles cover; the empty rectangle {0, 0, 0, 0} when
// they do not overlap (touching edges do not overlap).
inline Rect Intersection(const Rect& a, const Rect& b) {
  const double x0 = std::max(a.x, b.x), y0 = std::max(a.y, b.y);
  const double x1 = std::min(a.MaxX(), b.MaxX());
  const double y1 = std::min(a.MaxY(), b.MaxY());
  if (x1 <= x0 || y1 <= y0) return {};
  return {x0, y0, x1 - x0, y1 - y0};
}

}  // namespace kst::mac::platform
