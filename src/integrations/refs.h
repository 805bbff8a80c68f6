// How the bridge names built-in surfaces and enrichers to its caller, and
// reads the names back.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "integrations/app.h"
#include "integrations/enrichers/enricher.h"
#include "integrations/options.h"
#include "integrations/surfaces/surface.h"
#include "js/value.h"

namespace kst::integrations {

// {data: {id, name}, kind: "object", methods, ref: "surface:<id>"}, with
// "detect" and then the other operations the surface has.
js::Object SurfaceRef(const Surface& s);
// {data: {id, name, surfaces, tier}, kind: "object", methods,
// ref: "enricher:<id>"}, with "matches" and "format" and then the other
// operations the enricher has.
js::Object EnricherRef(const Enricher& e);

// The built-in surfaces named by `refs` (each an object whose $ref holds
// "surface:<id>" or "<id>"), in the given order. Fails for the first that
// names none of `builtin`.
Result<std::vector<const Surface*>> SurfacesOf(
    const js::Array& refs, std::span<const Surface> builtin);
// The same for enrichers ("enricher:<id>" or "<id>").
Result<std::vector<const Enricher*>> EnrichersOf(
    const js::Array& refs, std::span<const Enricher> builtin);

// The options argument of the pipeline's bridge exports.
struct RunOptions {
  std::optional<App> app;
  int browsers = 0;
  double budget = 0;  // milliseconds; 0: the pipeline's default
  // Lists of references; anything but an array leaves them unset.
  js::Value surfaces;
  js::Value enrichers;

  static auto Fields() {
    return std::tuple{bridge::Field("app", &RunOptions::app),
                      bridge::Field("browsers", &RunOptions::browsers),
                      bridge::Field("budget", &RunOptions::budget),
                      bridge::Field("surfaces", &RunOptions::surfaces),
                      bridge::Field("enrichers", &RunOptions::enrichers)};
  }

  // The pipeline's Options: browsers, budget and app as given; a list
  // that is absent leaves the built-in ones, a list that is given (even
  // empty) names exactly those. No log. Fails for a name that is not
  // built in.
  Result<Options> ToOptions(std::span<const Surface> surfaces,
                            std::span<const Enricher> enrichers) const;
};

}  // namespace kst::integrations
