#include "integrations/surfaces/macos_surface.h"

#include <optional>
#include <string>
#include <vector>

namespace kst::integrations {

Surface MacosSurface() {
  Surface s;
  s.id = "macos";
  s.name = "macOS";
  s.detect = [](const App&) { return true; };
  // Accessibility's screen points are the app's own on a Mac: nothing to
  // map, nothing that can fail.
  s.locate = [](const App& app, const std::optional<lib::Point>& point,
                const Ctx&) {
    Target t;
    t.surface = "macos";
    t.point = point;
    t.window_rect = app.window_rect;
    if (!app.bundle_id.empty()) t.front = app.bundle_id;
    return Located{std::move(t), ""};
  };
  s.format = [](const Target&, bool) { return std::vector<std::string>(); };
  return s;
}

}  // namespace kst::integrations
