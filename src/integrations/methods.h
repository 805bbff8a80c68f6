// Driving one built-in surface or enricher a step at a time through the
// bridge: "surface:<id>.<method>" and "enricher:<id>.<method>".
#pragma once

#include <string_view>

#include "base/error.h"
#include "bridge/registry.h"
#include "integrations/enrichers/enricher.h"
#include "integrations/surfaces/surface.h"
#include "js/value.h"

namespace kst::integrations {

// Calls `method` of `s` with the bridge arguments: detect(app),
// claims(app, point, context), locate(app, point, context), hover(app,
// point), format(target, {Enriched}), label(target, text), hint(text).
// Fails with "no method <method>" for any other name, and for a method
// the surface does not have. Arguments that cannot be read are read as
// far as they can be.
Result<js::Value> SurfaceMethod(const Surface& s, std::string_view method,
                                bridge::Args args);

// Calls `method` of `e`: matches(app, target), prepare(app),
// connect(app, context), resolve(handle, target, context),
// describe(result, context), format(context value), head(context value),
// hint(text), refineHover(app, target). Handle, result and context values
// are read strictly into the enricher's own types: the decoder's message
// fails the call before the function runs.
Result<js::Value> EnricherMethod(const Enricher& e, std::string_view method,
                                 bridge::Args args);

}  // namespace kst::integrations
