// How much memory a value holds, for the stores that keep what peers send
// and bound it in bytes.
#pragma once

#include <cstddef>

#include "js/value.h"

namespace kst::js {

// The bytes `v` takes in memory as held here: its own slot, and every
// block it holds all the way down (containers' heads, their room for
// members or elements as reserved, not only as used, index slots, and the
// text of strings too long to sit in the string itself), each counted as
// the allocator gives it, rounded up with its size word. So it follows
// what the heap holds (within a few percent for glibc's), not the length
// of the JSON text: a list of small numbers takes several times its text,
// a key of 16 bytes a block of 32. A container reached twice counts twice.
// Needs a fixed amount of stack however deep `v` nests.
size_t Footprint(const Value& v);

}  // namespace kst::js
