// What a caller gives the enrichment pipeline.
#pragma once

#include <chrono>
#include <optional>
#include <vector>

#include "integrations/app.h"
#include "integrations/enrichers/enricher.h"
#include "integrations/log.h"
#include "integrations/surfaces/surface.h"

namespace kst::integrations {

struct Options {
  int browsers = 0;
  LogFn log;                            // unset: nothing is logged
  std::chrono::milliseconds budget{0};  // zero: the pipeline's default
  // Unset: every built-in one, in order. A list that is set but empty
  // stays empty. The pointers are to the built-in lists, which live for
  // the whole program.
  std::optional<std::vector<const Surface*>> surfaces;
  std::optional<std::vector<const Enricher*>> enrichers;
  // Unset: the pipeline works the app out from the pick.
  std::optional<App> app;
};

}  // namespace kst::integrations
