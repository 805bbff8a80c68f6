// Small UTF-8 helpers shared by the value model and the JSON reader.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kst::js {

inline constexpr char32_t kReplacement = 0xFFFD;

struct Rune {
  char32_t code;  // kReplacement for an invalid byte
  size_t size;    // bytes consumed, at least 1
  bool valid;     // false when `code` stands for an invalid byte
};

// Decodes the code point at s[i]. Overlong forms, surrogates and code points
// above U+10FFFF are invalid; an invalid sequence consumes one byte.
// REQUIRES: i < s.size().
Rune DecodeRune(std::string_view s, size_t i);

// Appends the UTF-8 form of `c` (a surrogate or an out-of-range value is
// written as U+FFFD).
void AppendRune(std::string& out, char32_t c);

}  // namespace kst::js
