// Number text as JavaScript writes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kst::js {

// ECMAScript Number::toString(10) with shortest round-trip digits: "0" for
// either zero, "NaN", "Infinity", exponential form below 1e-6 and from 1e21.
std::string NumberString(double x);
// The most bytes NumberString writes ("-" and 24 for "0.00000" and 17
// digits), with room to spare.
inline constexpr size_t kMaxNumberText = 32;
// NumberString written at `at`, which has room for kMaxNumberText bytes;
// the end of what was written.
char* WriteNumber(char* at, double x);

// Number.prototype.toFixed with exact rounding of the double's binary
// value, half away from zero. A negative `digits` acts as 0; a negative
// value that rounds to zero has no sign. Never switches to exponential
// form. REQUIRES: x is finite.
std::string ToFixed(double x, int64_t digits);

// 10^0 to 10^22: the powers of ten that a double holds exactly, which the
// reader and the writer of numbers scale by when one rounding suffices.
inline constexpr double kExactPowersOfTen[] = {
    1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
    1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

}  // namespace kst::js
