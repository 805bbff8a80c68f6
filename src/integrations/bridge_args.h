// Reading the arguments of bridge calls into the integrations' records.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "base/error.h"
#include "bridge/decode.h"
#include "bridge/registry.h"
#include "integrations/app.h"
#include "integrations/ctx.h"
#include "js/json.h"

namespace kst::integrations {

// Argument `i` as a dynamic value; undefined when missing (or null).
inline js::Value ArgValue(bridge::Args args, size_t i) {
  return bridge::JS(args, i);
}

// Argument `i` read into a fresh T as far as it can be read: a missing
// argument, null, or a value of the wrong shape leaves T (or the parts
// that could not be read) empty, without an error.
template <class T>
T ReadArg(bridge::Args args, size_t i) {
  T out{};
  const js::Value v = ArgValue(args, i);
  if (!v.IsUndefined()) bridge::DecodeAll(v, out);
  return out;
}

// The context argument of surface and enricher methods.
struct CtxArg {
  App app;
  int browsers = 0;

  static auto Fields() {
    return std::tuple{bridge::Field("app", &CtxArg::app),
                      bridge::Field("browsers", &CtxArg::browsers)};
  }

  // A fresh context: no target, a log that discards every line, and a
  // once-test that always answers yes (so work a reader does once per app
  // runs on every call).
  Ctx ToCtx() const;
};

}  // namespace kst::integrations
