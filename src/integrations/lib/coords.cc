/*
 * Converts points and boxes between screen coordinates and display pixels. MapToDevice chooses the
 * path: a known window turn leads to ToDeviceTurned with one combined angle, anything else to
 * BestDeviceMapping, which tries ToDevice on each candidate rectangle. Both paths still return a
 * pixel when the fit is poor and report that through `sure`. The two DeviceToScreen functions go
 * the other way, and TurnFromGravity derives a window turn from a sensor reading. Nothing here
 * keeps state between calls except one compiled pattern.
 */
#include "integrations/lib/coords.h"

#include <re2/re2.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <system_error>
#include <utility>

namespace kst::integrations::lib {
namespace {

// The right and bottom edges are outside: in an area 360 wide at x = 0, x = 360 would map to
// column 1080 of a 1080-pixel display, one past the last.
bool Inside(const Point& p, const Rect& r) {
  return r.x <= p.x && p.x < r.x + r.w && r.y <= p.y && p.y < r.y + r.h;
}

// The difference is relative: 400 by 800 against 1080 by 2400 gives 0.5 / 0.45 - 1, about 0.11,
// which is over the slack. Heights and `w` must not be zero.
bool RatiosAgree(const Rect& area, double w, double h) {
  return std::abs((area.w / area.h) / (w / h) - 1) <= kRatioSlack;
}

// C++'s % keeps the sign of the dividend, hence the second step: -90 becomes 270, and 450 becomes
// 90.
int Normal(int theta) { return ((theta % 360) + 360) % 360; }

}  // namespace

double RoundHalfUp(double v) { return std::floor(v + 0.5); }

double JsNumber(std::string_view text) {
  double v = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] =
      std::from_chars(text.data(), end, v, std::chars_format::general);
  // from_chars stops at the first character it can't use, so the end check is what rejects "1.5x".
  // It skips no leading space or plus sign either.
  if (ec != std::errc() || ptr != end) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  return v;
}

std::optional<Mapping> ToDevice(const std::optional<Point>& point,
                                const std::optional<Rect>& area,
                                const std::optional<Size>& size) {
  if (!point || !area || !size) return std::nullopt;
  // Written as !(v > 0) so that NaN is rejected along with zero and negative extents; v <= 0 would
  // let it through.
  if (!(area->w > 0) || !(area->h > 0) || !(size->w > 0) || !(size->h > 0)) {
    return std::nullopt;
  }
  Size oriented = *size;
  // Turns the size when one is landscape and the other is not: an 800 by 360 area makes 1080 by
  // 2400 into 2400 by 1080. A square counts as not landscape.
  if ((area->w > area->h) != (size->w > size->h)) {
    oriented = Size{size->h, size->w};
  }
  Mapping m;
  m.x = RoundHalfUp((point->x - area->x) / area->w * oriented.w);
  m.y = RoundHalfUp((point->y - area->y) / area->h * oriented.h);
  m.sure = RatiosAgree(*area, oriented.w, oriented.h) && Inside(*point, *area);
  m.size = oriented;
  m.area = *area;
  return m;
}

std::optional<Mapping> BestDeviceMapping(
    const std::optional<Point>& point,
    const std::vector<std::optional<Rect>>& areas,
    const std::optional<Size>& size) {
  std::optional<Mapping> first;
  for (const std::optional<Rect>& area : areas) {
    if (!area) continue;
    std::optional<Mapping> m = ToDevice(point, area, size);
    if (!m) continue;
    if (m->sure) return m;
    if (!first) first = std::move(m);
  }
  if (first) first->sure = false;
  return first;
}

std::optional<Mapping> ToDeviceTurned(const std::optional<Point>& point,
                                      const std::optional<Rect>& area,
                                      const std::optional<Size>& size,
                                      int theta) {
  if (!point || !area || !size) return std::nullopt;
  if (!(area->w > 0) || !(area->h > 0)) return std::nullopt;
  const bool sideways = theta % 180 != 0;
  // The display's extent along the screen's x axis, and the other one.
  const double along = sideways ? size->h : size->w;
  const double other = sideways ? size->w : size->h;
  // The scale comes from the widths alone; the heights matter only for the ratio check behind
  // `sure`.
  const double k = area->w / along;
  const double dx = point->x - area->x;
  const double dy = point->y - area->y;
  double x = 0;
  double y = 0;
  // The cases need `theta` already brought to 0, 90, 180 or 270, as MapToDevice does with Normal.
  switch (theta) {
    // The display's x runs down the screen and its y runs leftwards from the right edge. With k =
    // 1/3, a width of 360, dx = 20 and dy = 22, this gives x = 66 and y = 1020.
    case 90:
      x = dy / k;
      y = (area->w - dx) / k;
      break;
    case 180:
      x = (area->w - dx) / k;
      y = (area->h - dy) / k;
      break;
    case 270:
      x = (area->h - dy) / k;
      y = dx / k;
      break;
    default:
      x = dx / k;
      y = dy / k;
      break;
  }
  Mapping m;
  m.x = RoundHalfUp(x);
  m.y = RoundHalfUp(y);
  m.sure = RatiosAgree(*area, along, other) && Inside(*point, *area);
  m.size = *size;
  m.area = *area;
  m.theta = theta;
  return m;
}

std::optional<Mapping> MapToDevice(const std::optional<Size>& size,
                                   const Where& where,
                                   const std::optional<View>& view) {
  if (!size || !where.point) return std::nullopt;
  std::optional<Rect> content;
  if (where.window_rect) {
    const Rect& w = *where.window_rect;
    // A window no taller than the title bar gives a height of zero or less, which both mapping
    // functions refuse.
    content = Rect{w.x, w.y + kTitleBar, w.w, w.h - kTitleBar};
  }
  if (view && view->turn && content) {
    const int r = view->rotation.value_or(0);
    // Odd quarter turns swap the reported sides, and the rotation adds to the window's turn:
    // rotation 3 with turn 180 is 450 degrees, so 90.
    Size display = *size;
    if (r % 2 != 0) display = Size{size->h, size->w};
    return ToDeviceTurned(where.point, content, display,
                          Normal(r * 90 + *view->turn));
  }
  // The element's rectangle comes first, so it wins when both mappings are sure.
  return BestDeviceMapping(where.point, {where.rect, content}, size);
}

Rect DeviceToScreen(const Box& box, const Rect& area, const Size& size) {
  const double sx = area.w / size.w;
  const double sy = area.h / size.h;
  return Rect{
      RoundHalfUp(area.x + box.x1 * sx), RoundHalfUp(area.y + box.y1 * sy),
      RoundHalfUp(sx * (box.x2 - box.x1)), RoundHalfUp(sy * (box.y2 - box.y1))};
}

Rect DeviceToScreenTurned(const Box& box, const Rect& area, const Size& size,
                          int theta) {
  const double k = area.w / (theta % 180 != 0 ? size.h : size.w);
  const double right = area.x + area.w;
  const double bottom = area.y + area.h;
  auto corner = [&](double x, double y) -> std::pair<double, double> {
    switch (theta) {
      case 90:
        return {right - y * k, area.y + x * k};
      case 180:
        return {right - x * k, bottom - y * k};
      case 270:
        return {area.x + y * k, bottom - x * k};
      default:
        return {area.x + x * k, area.y + y * k};
    }
  };
  // A turn changes which corner is top left, so the result is rebuilt from minimums and absolute
  // differences. At 90 degrees in the area {100, 50, 800, 360}, the box 300,600 to 600,1200 of a
  // 1080 by 2400 display has corners at (700, 150) and (500, 250), giving {500, 150, 200, 100}.
  const auto [sx1, sy1] = corner(box.x1, box.y1);
  const auto [sx2, sy2] = corner(box.x2, box.y2);
  return Rect{RoundHalfUp(std::min(sx1, sx2)), RoundHalfUp(std::min(sy1, sy2)),
              RoundHalfUp(std::abs(sx2 - sx1)),
              RoundHalfUp(std::abs(sy2 - sy1))};
}

int TurnFromGravity(std::string_view reading) {
  // Compiled once and never destroyed, so no destructor runs at exit. The third number must be
  // present but is not captured.
  static const auto* pattern =
      new RE2(R"(acceleration\s*=\s*(-?[\d.e-]+):(-?[\d.e-]+):(-?[\d.e-]+))");
  std::string gx, gy;
  if (!RE2::PartialMatch(reading, *pattern, &gx, &gy)) return 0;
  const double x = JsNumber(gx);
  const double y = JsNumber(gy);
  // The axis with the larger pull decides, and a tie goes to y.
  if (std::abs(y) >= std::abs(x)) return y >= 0 ? 0 : 180;
  return x < 0 ? 90 : 270;
}

}  // namespace kst::integrations::lib
