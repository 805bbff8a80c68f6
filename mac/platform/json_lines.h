// JSON lines in the form the system's JSON writer gives them with sorted
// keys: compact, the members of every object in ascending byte order of
// their keys, and each forward slash escaped as \/. The self-check modes
// and the headless driver print their results this way.
#pragma once

#include <string>

#include "js/value.h"

namespace kst::mac::platform {

// The text of `value` without a line feed. Members holding undefined are
// left out; undefined elements write null.
std::string JsonLine(const js::Value& value);

// Writes JsonLine(value) and a line feed to standard output and flushes it.
void PrintJsonLine(const js::Value& value);

}  // namespace kst::mac::platform
