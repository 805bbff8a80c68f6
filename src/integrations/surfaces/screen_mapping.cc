#include "integrations/surfaces/screen_mapping.h"

#include <cmath>

namespace kst::integrations {
namespace {

double Round(double v) { return std::floor(v + 0.5); }

}  // namespace

lib::Rect SimMapping::ToScreen(const lib::Box& box) const {
  return {Round(k * box.x1 + x), Round(k * box.y1 + y),
          Round(k * (box.x2 - box.x1)), Round(k * (box.y2 - box.y1))};
}

std::optional<SimMapping> ScreenMapping(
    const std::optional<lib::Rect>& screen_rect,
    const std::optional<lib::ScreenSize>& points) {
  if (!screen_rect || !points) return std::nullopt;
  if (!(screen_rect->w > 0) || !(screen_rect->h > 0)) return std::nullopt;
  const double k = screen_rect->w / points->w;
  // A device of no width would map every box to infinity.
  if (!std::isfinite(k)) return std::nullopt;
  // Written so that a NaN (a device of no width) fails the test too.
  if (!(std::abs(screen_rect->h / k - points->h) <= 0.03 * points->h)) {
    return std::nullopt;
  }
  return SimMapping{screen_rect->x, screen_rect->y, k};
}

bool IsSimulator(const App& app) {
  return app.bundle_id == "com.apple.iphonesimulator";
}

}  // namespace kst::integrations
