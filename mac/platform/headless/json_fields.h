// Reading the numbers and rectangles of a world file's JSON.
#pragma once

#include <cstdint>
#include <optional>

#include "js/value.h"
#include "mac/platform/geometry.h"

namespace kst::mac::headless {

// The number, when `v` is a finite one.
std::optional<double> FiniteNumber(const js::Value& v);
// The number, when `v` is a whole one that a double holds exactly.
std::optional<int64_t> Integer(const js::Value& v);
// {"x", "y", "w", "h"}, all four finite numbers.
std::optional<platform::Rect> RectOf(const js::Value& v);

}  // namespace kst::mac::headless
