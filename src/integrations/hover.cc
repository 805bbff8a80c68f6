#include "integrations/hover.h"

#include "integrations/enabled.h"

namespace kst::integrations {

js::Object HoverObject(const HoverResult& h) {
  return js::NewObject(
      "integration", h.integration, "rect",
      js::NewObject("x", h.rect.x, "y", h.rect.y, "w", h.rect.w, "h",
                    h.rect.h),
      "role", h.role, "name",
      h.name ? js::Value(*h.name) : js::Value(js::null));
}

std::optional<HoverResult> InspectDesktopPoint(std::string_view,
                                               const LogFn&,
                                               std::chrono::milliseconds) {
  if (!Enabled()) return std::nullopt;
  // No surface that can hover is built in yet: nothing recognises the app.
  return std::nullopt;
}

}  // namespace kst::integrations
