// The built-in surfaces and enrichers, in the order the pipeline detects
// and tries them. Made once when first asked for and never changed;
// shared read-only by every thread.
#pragma once

#include <vector>

#include "integrations/enrichers/enricher.h"
#include "integrations/surfaces/surface.h"

namespace kst::integrations {

const std::vector<Surface>& Surfaces();
const std::vector<Enricher>& Enrichers();

}  // namespace kst::integrations
