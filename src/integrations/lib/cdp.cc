/*
 * Puts the debugger client's evaluation result into JSON text and fetches a debug port's target
 * list over loopback HTTP, turning a failed fetch into an empty list.
 */
#include "integrations/lib/cdp.h"

#include <fmt/format.h>

#include "integrations/lib/http.h"
#include "js/json.h"

namespace kst::integrations::lib {

Result<std::string> Evaluate(Session& session, std::string_view expression,
                             std::chrono::milliseconds timeout,
                             bool include_command_line_api) {
  Result<js::Value> value = devtools::EvaluateValue(
      session, expression, timeout, include_command_line_api);
  if (!value) return Fail(std::move(value).error());
  return js::Stringify(*value);
}

std::vector<DebugTarget> ListTargets(int port,
                                     std::chrono::milliseconds timeout) {
  std::vector<DebugTarget> targets;
  if (!GetJSON(fmt::format("http://127.0.0.1:{}/json/list", port), timeout,
               targets)) {
    // Returning a new vector keeps out whatever GetJSON may have put into `targets` before it
    // failed.
    return {};
  }
  return targets;
}

}  // namespace kst::integrations::lib
