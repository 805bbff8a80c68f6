/*
 * Gives UTF-8 text the string operations of JavaScript, with lengths and positions counted in
 * UTF-16 units. Slicing and searching convert to units, work there and, for a slice, convert back;
 * pure ASCII slices skip this because bytes and units coincide. The whitespace functions stay on
 * the UTF-8 bytes and step by whole characters, sharing one test for what counts as blank.
 */
#include "js/strings.h"

#include <algorithm>
#include <limits>
#include <string>

#include "js/utf8.h"

namespace kst::js {

// ---- UTF-16 lengths and cuts ----

namespace {

// A code point from 0x10000 up becomes two units: for U+1F600 the remainder is 0xF600, whose upper
// bits 0x3D give 0xD83D and lower bits 0x200 give 0xDE00.
std::u16string ToUnits(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const Rune r = DecodeRune(s, i);
    i += r.size;
    if (r.code >= 0x10000) {
      const char32_t c = r.code - 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(r.code));
    }
  }
  return out;
}

std::string FromUnits(std::u16string_view u) {
  std::string out;
  out.reserve(u.size());
  for (size_t i = 0; i < u.size(); ++i) {
    const char16_t c = u[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < u.size() && u[i + 1] >= 0xDC00 &&
        u[i + 1] <= 0xDFFF) {
      // The reverse of the split in ToUnits; both halves are used up, hence the extra step of i.
      AppendRune(out, 0x10000 + ((static_cast<char32_t>(c) - 0xD800) << 10) +
                          (u[i + 1] - 0xDC00));
      ++i;
    } else {
      AppendRune(out, c);  // a lone surrogate becomes U+FFFD
    }
  }
  return out;
}

bool IsAscii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// A negative index counts from the end, and the result lies in 0..n. With n = 5, -2 gives 3, -9
// gives 0 and 9 gives 5.
int64_t Clamp(int64_t i, int64_t n) {
  if (i < 0) i = std::max<int64_t>(i + n, 0);
  return std::min(i, n);
}

}  // namespace

// Counts units without building them: a two-byte character adds 1, a four-byte one adds 2.
int64_t Len(std::string_view s) {
  int64_t n = 0;
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
      ++n;
      continue;
    }
    const Rune r = DecodeRune(s, i);
    i += r.size;
    n += r.code >= 0x10000 ? 2 : 1;
  }
  return n;
}

std::string Slice(std::string_view s, int64_t start) {
  // The huge end is clamped to the length, so this cuts to the end of the text.
  return Slice(s, start, std::numeric_limits<int64_t>::max());
}

std::string Slice(std::string_view s, int64_t start, int64_t end) {
  if (IsAscii(s)) {
    const auto n = static_cast<int64_t>(s.size());
    start = Clamp(start, n);
    end = Clamp(end, n);
    if (end <= start) return "";
    return std::string(s.substr(start, end - start));
  }
  const std::u16string u = ToUnits(s);
  const auto n = static_cast<int64_t>(u.size());
  start = Clamp(start, n);
  end = Clamp(end, n);
  if (end <= start) return "";
  // A cut between the halves of a pair leaves a lone surrogate, so slicing U+1F600 from 1 gives
  // U+FFFD.
  return FromUnits(std::u16string_view(u).substr(start, end - start));
}

// `from` is the highest start allowed, in units: "ab" in "abab" is found at 2 from 3, but at 0
// from 1.
int64_t LastIndexOf(std::string_view s, std::string_view search, int64_t from) {
  if (from < 0) return -1;
  const std::u16string us = ToUnits(s), uq = ToUnits(search);
  const auto n = static_cast<int64_t>(us.size());
  const auto m = static_cast<int64_t>(uq.size());
  if (m > n) return -1;
  // An empty search matches everywhere, so the highest allowed position wins.
  if (m == 0) return std::min(n, from);
  // Starting no later than n - m keeps room for the whole search text at every position tried.
  for (int64_t pos = std::min(n - m, from); pos >= 0; --pos) {
    if (std::u16string_view(us).substr(pos, m) == uq) return pos;
  }
  return -1;
}

// ---- whitespace ----

bool IsSpace(char32_t c) {
  // The same set as kSpaceMembers in regex.cc; change both together, or trimming and \s will
  // disagree.
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
    case 0xFEFF:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Returns the blank's size in bytes so that a caller can step over it; 0 means no blank there, or
// i past the end.
size_t SpaceAt(std::string_view s, size_t i) {
  if (i >= s.size()) return 0;
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return IsSpace(b) ? 1 : 0;
  const Rune r = DecodeRune(s, i);
  return r.valid && IsSpace(r.code) ? r.size : 0;
}

namespace {
// Whether a whitespace-class character starts at s[i]; the size of the
// character there, whichever it is, in `size`.
bool RuneIsSpace(std::string_view s, size_t i, size_t& size) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    size = 1;
    return IsSpace(b);
  }
  const Rune r = DecodeRune(s, i);
  size = r.size;
  return r.valid && IsSpace(r.code);
}
}  // namespace

std::string Trim(std::string_view s) {
  size_t i = 0, size = 0;
  while (i < s.size() && RuneIsSpace(s, i, size)) i += size;
  // Scans forward only, moving `end` past each non-blank. For " a b " it starts at 1, moves to 2
  // and then 4, giving "a b"; text of blanks alone leaves it at i, giving an empty result.
  size_t end = i;
  for (size_t j = i; j < s.size(); j += size) {
    if (!RuneIsSpace(s, j, size)) end = j + size;
  }
  return std::string(s.substr(i, end - i));
}

std::string TrimEnd(std::string_view s) {
  size_t end = 0, size = 0;
  // Leading blanks stay, unless the text is all blanks and `end` never leaves 0.
  for (size_t j = 0; j < s.size(); j += size) {
    if (!RuneIsSpace(s, j, size)) end = j + size;
  }
  return std::string(s.substr(0, end));
}

std::string Squash(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool in_space = false;
  size_t size = 0;
  for (size_t i = 0; i < s.size(); i += size) {
    if (RuneIsSpace(s, i, size)) {
      // Only the first blank of a run writes anything, and it is a plain space whatever the blank
      // was.
      if (!in_space) out.push_back(' ');
      in_space = true;
    } else {
      out.append(s.substr(i, size));
      in_space = false;
    }
  }
  // Runs at the ends have shrunk to one space each, which Trim removes.
  return Trim(out);
}

}  // namespace kst::js
