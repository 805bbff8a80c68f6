// `kst __bridge`: serves the integrations' modules and every module of the
// export registry to a program that runs kst as a child and talks JSON
// lines over its standard streams. Each request {id, call, args, env} is
// answered {id, value} or {error, id}, one at a time, in order.
//
// Calls:
//   "$module" [name]            the module's exports described
//   "$fn" [n, box]              a screen mapping handed out earlier, called
//   "surface:<id>.<method>"     a step of a built-in surface
//   "enricher:<id>.<method>"    a step of a built-in enricher
//   "<module>.<export>"         an exported function
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "bridge/registry.h"
#include "integrations/enrichers/enricher.h"
#include "integrations/modules.h"
#include "integrations/surfaces/surface.h"
#include "js/value.h"

namespace kst::integrations {

class BridgeServer {
 public:
  // A server over the given built-in lists (which must outlive it): its
  // module table is the integrations' own modules with every module of the
  // export registry laid over them.
  BridgeServer(std::span<const Surface> surfaces,
               std::span<const Enricher> enrichers);

  // Serves the lines read from `in`, writing replies to `out`, until the
  // input ends (no error) or a line is not a request, longer than 64 MiB,
  // or cannot be read or answered (that error). For the length of the run
  // a function registry is installed for the process. On every way out
  // the on-device UI servers this process started are stopped.
  Status Serve(int in, int out);

  // The value of one call, or its error.
  Result<js::Value> Dispatch(std::string_view call, bridge::Args args) const;

 private:
  Result<js::Value> ModuleOf(bridge::Args args) const;
  Result<js::Value> CallFunction(bridge::Args args) const;

  std::span<const Surface> surfaces_;
  std::span<const Enricher> enrichers_;
  ModuleTable modules_;
};

// Mirrors a request's environment before its call: every KESTRINE_
// variable that `env` does not name is removed, then every name of `env`
// is set (whatever the name). Nothing is restored afterwards. The changes
// go through the environment overrides (base/env.h), so threads that read
// settings meanwhile never race with it.
void SetEnv(const std::optional<std::map<std::string, std::string>>& env);

// The reply line (without its line feed) to request `id` with `result`; a
// value that cannot be written as JSON (NaN, an infinity) gives an error
// reply naming it.
std::string ReplyLine(long long id, const Result<js::Value>& result);

// Serves the built-in surfaces and enrichers (`kst __bridge`).
Status Serve(int in, int out);

}  // namespace kst::integrations
