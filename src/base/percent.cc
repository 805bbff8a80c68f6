/*
 * Decodes, checks and encodes percent escapes, each in one forward pass. The decoder and the
 * checker both ask EscapedByte whether a "%" starts an escape, so they agree on what is malformed.
 * The options decide only what becomes of a "+", a space or a bad escape.
 */
#include "base/percent.h"

#include "base/ascii.h"

namespace kst {
namespace {

// The byte of the escape at `s[i]`, which is "%"; -1 when two hex digits
// do not follow.
int EscapedByte(std::string_view s, size_t i) {
  // The count includes the "%" itself: "%4" leaves 2, so it fails before s[i + 2] reads past the
  // view's end.
  if (s.size() - i < 3) return -1;
  const int high = HexDigitValue(s[i + 1]);
  const int low = HexDigitValue(s[i + 2]);
  return high < 0 || low < 0 ? -1 : high * 16 + low;
}

}  // namespace

std::optional<std::string> PercentDecode(std::string_view s,
                                         PercentDecoding how) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+' && how.plus_is_space) {
      out += ' ';
    } else if (c != '%') {
      out += c;
    } else if (const int byte = EscapedByte(s, i); byte >= 0) {
      out += static_cast<char>(byte);
      // With the loop's own step this passes both digits, so "%2541" gives "%41" and no further
      // decoding.
      i += 2;
    } else if (how.keep_bad_escapes) {
      out += c;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

size_t BadEscapeAt(std::string_view s) {
  for (size_t i = s.find('%'); i != std::string_view::npos;
       i = s.find('%', i + 3)) {
    if (EscapedByte(s, i) < 0) return i;
  }
  return std::string_view::npos;
}

std::string PercentEncode(std::string_view s, std::string_view plain,
                          PercentEncoding how) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (const char c : s) {
    if (IsAsciiLetter(c) || IsAsciiDigit(c) ||
        plain.find(c) != std::string_view::npos) {
      out += c;
    } else if (c == ' ' && how.space_as_plus) {
      out += '+';
    } else {
      // A negative char would shift to a negative index; as unsigned, 0xC3 gives 12 and 3, written
      // "C3".
      const auto byte = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    }
  }
  return out;
}

}  // namespace kst
