// How much memory a value holds, for the stores that keep what peers send
// and bound it in bytes.
#pragma once

#include <cstddef>

#include "js/value.h"

namespace kst::js {

// The bytes `v` takes in memory as held here: its own slot, and for
// containers their blocks, members and keys, for strings the text that
// does not fit in the slot, all the way down. An estimate close to what
// the allocator hands out, not the length of its JSON text: a list of
// small numbers takes several times its text. A container reached twice
// counts twice. Needs a fixed amount of stack however deep `v` nests.
size_t Footprint(const Value& v);

}  // namespace kst::js
