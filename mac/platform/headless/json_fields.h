// Reading the numbers and rectangles of a world file's JSON.
#pragma once

#include <optional>

#include "js/value.h"
#include "mac/platform/geometry.h"
#include "mac/platform/json_numbers.h"

namespace kst::mac::headless {

using platform::FiniteNumber;
using platform::Integer;

// {"x", "y", "w", "h"}, all four finite numbers.
std::optional<platform::Rect> RectOf(const js::Value& v);

}  // namespace kst::mac::headless
