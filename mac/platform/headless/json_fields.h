// Reading the numbers, rectangles and modifier keys of a world file's JSON.
#pragma once

#include <cstdint>
#include <optional>

#include "js/value.h"
#include "mac/platform/geometry.h"
#include "mac/platform/json_numbers.h"

namespace kst::mac::headless {

using platform::FiniteNumber;
using platform::Integer;

// {"x", "y", "w", "h"}, all four finite numbers.
std::optional<platform::Rect> RectOf(const js::Value& v);

// The Quartz modifier flags of a list of names ("shift", "control",
// "option", "command"); other names, other values and a value that is no
// list give none.
uint64_t ModifierFlagsOf(const js::Value& names);

}  // namespace kst::mac::headless
