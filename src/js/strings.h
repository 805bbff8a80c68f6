// Text helpers with JavaScript semantics: lengths and cuts in UTF-16 code
// units, and trimming with the JavaScript whitespace class (U+0009 to
// U+000D, U+0020, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000, U+FEFF). Text is UTF-8 by convention; an invalid
// byte counts as one unit and is never whitespace.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kst::js {

// Lengths and cuts in UTF-16 code units. Each code point above U+FFFF
// counts 2, every other code point 1, each invalid UTF-8 byte 1.
int64_t Len(std::string_view s);
// String.prototype.slice in UTF-16 units; a cut inside a surrogate pair
// and invalid bytes come out as U+FFFD.
std::string Slice(std::string_view s, int64_t start);
std::string Slice(std::string_view s, int64_t start, int64_t end);
// Backward search in UTF-16 units; -1 when nothing matches or from < 0.
int64_t LastIndexOf(std::string_view s, std::string_view search, int64_t from);

// Trimming with the JavaScript whitespace class.
std::string Trim(std::string_view s);
std::string TrimEnd(std::string_view s);
// Every run of whitespace becomes one space, then Trim.
std::string Squash(std::string_view s);

// Whether the code point is in the JavaScript whitespace class.
bool IsSpace(char32_t c);
// The size in bytes of the whitespace-class character that starts at
// s[i]; 0 when another character starts there, or i is past the end.
size_t SpaceAt(std::string_view s, size_t i);

}  // namespace kst::js
