// What a parameter of the generic dynamic type receives: a call's argument
// decoded as a loose value, the way the platform decoder fills a value of
// unknown type.
#pragma once

#include "js/value.h"

namespace kst::bridge {

// `v` as a generic parameter receives it: every object, at every level, as
// an unordered map, so its keys come in ascending byte order (index keys
// first, as for any object) whatever the document's order was; every null,
// at every level, as undefined (a member holding it is then left out when
// written, an element is written null). Numbers, strings, booleans and the
// order of array elements are kept. The result shares nothing with `v`.
// Nesting of any depth is walked on a work list, not the call stack.
js::Value Generic(const js::Value& v);

}  // namespace kst::bridge
