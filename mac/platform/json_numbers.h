// Numbers read from JSON values, as the Mac's JSON reader hands them out:
// a value counts as a number of a kind only when it holds one exactly.
#pragma once

#include <cstdint>
#include <optional>

#include "js/value.h"

namespace kst::mac::platform {

// The number, when `v` is a finite one.
std::optional<double> FiniteNumber(const js::Value& v);
// The number, when `v` is a whole one that a double holds exactly (3 and
// 3.0 alike).
std::optional<int64_t> Integer(const js::Value& v);

}  // namespace kst::mac::platform
