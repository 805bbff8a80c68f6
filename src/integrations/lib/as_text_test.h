// How the integrations' tests write what they compare as one text: an
// expectation on a string shows the whole value when it fails.
#pragma once

#include <string>

#include "base/error.h"
#include "bridge/decode.h"
#include "js/json.h"
#include "js/value.h"

namespace kst::integrations {

// A value the bridge encodes (a record, a list, an optional, a js::Value)
// as compact JSON.
std::string Json(const auto& v) { return js::Stringify(bridge::Encode(v)); }

// A result's text, or "error: " and its message.
inline std::string Text(const Result<std::string>& r) {
  return r ? *r : "error: " + r.error().message();
}
// A result's value as compact JSON, or "error: " and its message.
inline std::string Text(const Result<js::Value>& r) {
  return r ? js::Stringify(*r) : "error: " + r.error().message();
}

}  // namespace kst::integrations
