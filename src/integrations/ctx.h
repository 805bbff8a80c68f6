// What a surface or framework reader is handed with each call.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "integrations/app.h"
#include "integrations/log.h"
#include "integrations/target.h"

namespace kst::integrations {

struct Ctx {
  App app;
  int browsers = 0;  // connected browser extensions
  LogFn log;         // writes one log line; unset: nothing is logged
  // The located target; unset while surfaces run.
  std::optional<Target> target;
  // True the first time `key` is asked for this reader and this process,
  // false afterwards; unset while surfaces run.
  std::function<bool(std::string_view key)> once;
};

}  // namespace kst::integrations
