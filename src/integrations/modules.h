// The integrations' own modules, served by `kst __bridge` beside the
// export registry's: the pipeline's entry points and the built-in lists
// (index.js), the probes (lib/proc.js), and one module per surface and
// enricher carrying its object reference as `default`.
#pragma once

#include <map>
#include <span>
#include <string>

#include "bridge/registry.h"
#include "integrations/enrichers/enricher.h"
#include "integrations/surfaces/surface.h"

namespace kst::integrations {

using ModuleTable = std::map<std::string, bridge::Module, std::less<>>;

// The table over the given built-in lists (the program's own, or a test's).
// The lists must outlive the table.
ModuleTable Modules(std::span<const Surface> surfaces,
                    std::span<const Enricher> enrichers);

}  // namespace kst::integrations
