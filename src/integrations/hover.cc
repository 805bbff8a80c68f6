/*
 * Builds the JavaScript object for a hover result and passes hover questions to the program's
 * pipeline; the overload taking a log and a budget first wraps them in otherwise default options.
 */
#include "integrations/hover.h"

#include "integrations/options.h"
#include "integrations/pipeline.h"

namespace kst::integrations {

js::Object HoverObject(const HoverResult& h) {
  return js::NewObject(
      "integration", h.integration, "rect",
      js::NewObject("x", h.rect.x, "y", h.rect.y, "w", h.rect.w, "h", h.rect.h),
      "role", h.role, "name",
      h.name ? js::Value(*h.name) : js::Value(js::null));
}

std::optional<HoverResult> InspectDesktopPoint(std::string_view data,
                                               const Options& opts) {
  return ProgramPipeline().Inspect(data, opts);
}

std::optional<HoverResult> InspectDesktopPoint(
    std::string_view data, const LogFn& log, std::chrono::milliseconds budget) {
  Options opts;
  opts.log = log;
  // Passed on as given; a budget of 0 is not replaced here.
  opts.budget = budget;
  return InspectDesktopPoint(data, opts);
}

}  // namespace kst::integrations
