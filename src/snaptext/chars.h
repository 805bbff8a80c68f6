// Character classes and the no-position mark shared by the snapshot readers.
#pragma once

#include <string>
#include <string_view>

#include "base/ascii.h"

namespace kst::snaptext {

// The position a reader's search gives when it finds nothing.
inline constexpr size_t kNone = std::string_view::npos;

// White space in markup and style patterns: space, tab, line feed, form
// feed, carriage return (no vertical tab, no Unicode spaces).
constexpr bool IsHtmlSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

inline std::string AsciiLowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

inline bool StartsWithIgnoreCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() &&
         EqualFoldAscii(s.substr(0, prefix.size()), prefix);
}

// Each "--", found left to right without overlap, written "- -", so that
// text placed inside an HTML comment can never close it.
inline std::string BreakDashes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '-' && i + 1 < s.size() && s[i + 1] == '-') {
      out += "- -";
      ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace kst::snaptext
