// Small text helpers the app's services share.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kst::mac {

// `s` without white space and line feeds at either end.
std::string_view TrimSpace(std::string_view s);

// `s` without the white space and line separators of Unicode at either
// end: tab, line feed, vertical tab, form feed, carriage return, next
// line, the space separators (space, no-break space and their kin) and
// the line and paragraph separators. What the accessibility API gives is
// trimmed this way.
std::string_view TrimUnicodeSpace(std::string_view s);

// The last `n` characters (code points) of the UTF-8 text `s`.
std::string_view LastChars(std::string_view s, size_t n);

// The first `n` user-perceived characters (extended grapheme clusters)
// of the UTF-8 text `s`, and whether `s` holds more than that. Invalid
// bytes are counted as replacement characters; a cut never splits a code
// point.
struct GraphemeCut {
  std::string_view text;
  bool cut = false;
};
GraphemeCut FirstGraphemes(std::string_view s, size_t n);

// Whether `s` is valid UTF-8.
bool IsUtf8(std::string_view s);

// Seconds as a whole number, truncated toward zero, in plain decimal.
std::string WholeSeconds(double seconds);

}  // namespace kst::mac
