#include "base/one_line.h"

namespace kst {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The length of the character at `text[i]` that must not stand in one
// line (1 to 3 bytes), or 0.
size_t BreakAt(std::string_view text, size_t i) {
  const auto c = static_cast<unsigned char>(text[i]);
  if (c < 0x20 || c == 0x7F) return 1;
  auto next = [&](size_t k) {
    return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0;
  };
  if (c == 0xC2 && next(1) >= 0x80 && next(1) <= 0x9F) return 2;  // C1
  if (c == 0xE2 && next(1) == 0x80 && (next(2) == 0xA8 || next(2) == 0xA9)) {
    return 3;  // U+2028, U+2029
  }
  return 0;
}

// Where to cut `text` (longer than `max_bytes`) so that no UTF-8 sequence
// is split: before the sequence that the byte at `max_bytes` continues,
// when a lead byte within three bytes before it starts one that reaches
// past the cut; else at `max_bytes`, as stray continuation bytes (invalid
// UTF-8) belong to no sequence and are cut where they stand.
size_t CutAt(std::string_view text, size_t max_bytes) {
  auto byte = [&](size_t at) { return static_cast<unsigned char>(text[at]); };
  auto continues = [&](size_t at) { return (byte(at) & 0xC0) == 0x80; };
  size_t start = max_bytes;
  while (start > 0 && max_bytes - start < 3 && continues(start)) --start;
  const unsigned char lead = byte(start);
  const size_t length = lead >= 0xC2 && lead <= 0xDF   ? 2
                        : lead >= 0xE0 && lead <= 0xEF ? 3
                        : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                       : 1;
  return start + length > max_bytes ? start : max_bytes;
}

}  // namespace

std::string OneLine(std::string_view text, size_t max_bytes) {
  std::string out;
  out.reserve(text.size() < max_bytes ? text.size() : max_bytes);
  for (size_t i = 0; i < text.size() && out.size() <= max_bytes;) {
    if (const size_t n = BreakAt(text, i); n > 0) {
      out += kReplacement;
      i += n;
    } else {
      out += text[i++];
    }
  }
  if (out.size() > max_bytes) out.resize(CutAt(out, max_bytes));
  return out;
}

bool IsOneLine(std::string_view text, size_t max_bytes) {
  if (text.size() > max_bytes) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (BreakAt(text, i) > 0) return false;
  }
  return true;
}

}  // namespace kst
