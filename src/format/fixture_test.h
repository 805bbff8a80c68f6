// Test fixtures: picks written as JSON, made 12 seconds old.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>

#include "js/json.h"
#include "js/value.h"

namespace kst::format::testing {

inline double NowMs() {
  return static_cast<double>(
      std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// Parses `json`; an object without createdAt gets one 12 s ago, which
// prints as "12s ago" however slow the test runs (within half a second).
inline js::Value Fixture(std::string_view json) {
  auto v = js::Parse(json);
  EXPECT_TRUE(v.has_value()) << json;
  if (!v) return {};
  if (v->IsObject() && !v->AsObject().Has("createdAt")) {
    js::Obj(*v).Set("createdAt", NowMs() - 12000);
  }
  return *v;
}

inline std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

}  // namespace kst::format::testing
