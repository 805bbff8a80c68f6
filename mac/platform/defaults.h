// The app's user defaults: small values kept across launches under a key.
// Each call reads or writes the store afresh, so what one caller sets the
// next one sees. Any thread.
#pragma once

#include <string_view>

#include "js/value.h"

namespace kst::mac::platform {

// The value under `key`; undefined when there is none or the store cannot
// be read.
js::Value DefaultsGet(std::string_view key);

// Puts `value` under `key` (JSON-like values: text, numbers, booleans,
// lists and objects). A store that cannot be written loses the value.
void DefaultsSet(std::string_view key, const js::Value& value);

}  // namespace kst::mac::platform
