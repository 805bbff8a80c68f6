// ASCII-only case handling, for protocol words, header names and keywords:
// unlike std::tolower it ignores the locale, and bytes of 0x80 and above
// are never changed.
#pragma once

#include <string_view>

namespace kst {

constexpr char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether `a` and `b` are equal when ASCII letters are taken without case.
constexpr bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

}  // namespace kst
