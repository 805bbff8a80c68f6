// Number text as JavaScript writes it.
#pragma once

#include <cstdint>
#include <string>

namespace kst::js {

// ECMAScript Number::toString(10) with shortest round-trip digits: "0" for
// either zero, "NaN", "Infinity", exponential form below 1e-6 and from 1e21.
std::string NumberString(double x);
// NumberString, appended to `out`.
void AppendNumberString(std::string& out, double x);

// Number.prototype.toFixed with exact rounding of the double's binary
// value, half away from zero. A negative `digits` acts as 0; a negative
// value that rounds to zero has no sign. Never switches to exponential
// form. REQUIRES: x is finite.
std::string ToFixed(double x, int64_t digits);

}  // namespace kst::js
