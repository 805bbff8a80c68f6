#include "base/base64.h"

#include <openssl/evp.h>

#include <bit>
#include <cstdint>
#include <cstring>

namespace kst {
namespace {

// A character's six bits already at their place in the 24 bits of a group,
// one table per place in the group of four; a character outside the
// alphabet reads as a bit above those 24, so that one test after a whole
// run of groups finds any fault in it.
constexpr uint32_t kNotBase64 = uint32_t{1} << 24;

struct DecodeTables {
  uint32_t place[4][256] = {};
  constexpr DecodeTables() {
    for (int c = 0; c < 256; ++c) {
      int v = -1;
      if (c >= 'A' && c <= 'Z') v = c - 'A';
      if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
      if (c >= '0' && c <= '9') v = c - '0' + 52;
      if (c == '+') v = 62;
      if (c == '/') v = 63;
      for (int i = 0; i < 4; ++i) {
        place[i][c] =
            v < 0 ? kNotBase64 : static_cast<uint32_t>(v) << (6 * (3 - i));
      }
    }
  }
};
constexpr DecodeTables kDecode;

// The 24 bits of the group at `in`, or a value with kNotBase64 set.
inline uint32_t Group(const unsigned char* in) {
  return kDecode.place[0][in[0]] | kDecode.place[1][in[1]] |
         kDecode.place[2][in[2]] | kDecode.place[3][in[3]];
}

// Writes the three bytes of `group` at `out` as one four-byte store: the
// fourth byte lands where the next group's bytes go and is overwritten.
inline void PutGroupWide(char* out, uint32_t group) {
  if constexpr (std::endian::native == std::endian::little) {
    const uint32_t be = __builtin_bswap32(group << 8);
    std::memcpy(out, &be, 4);
  } else {
    const uint32_t be = group << 8;
    std::memcpy(out, &be, 4);
  }
}

constexpr size_t kEncodeChunk = 3 << 16;

}  // namespace

std::optional<std::string> DecodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  if (text.empty()) return std::string();
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const size_t groups = text.size() / 4;
  // The last group may hold padding; it is read on its own below.
  const unsigned char* last = in + (groups - 1) * 4;
  size_t pad = 0;
  if (last[3] == '=') pad = last[2] == '=' ? 2 : 1;

  std::string out(groups * 3 - pad, '\0');
  char* o = out.data();
  // The check and the decoding go together, four groups at a time, and
  // a fault anywhere in the run is looked for once at its end. Every wide
  // store spills into the next group's room, which the last group (always
  // written below) provides.
  uint32_t seen = 0;
  const unsigned char* p = in;
  for (; last - p >= 16; p += 16, o += 12) {
    const uint32_t a = Group(p);
    const uint32_t b = Group(p + 4);
    const uint32_t c = Group(p + 8);
    const uint32_t d = Group(p + 12);
    seen |= a | b | c | d;
    PutGroupWide(o, a);
    PutGroupWide(o + 3, b);
    PutGroupWide(o + 6, c);
    PutGroupWide(o + 9, d);
  }
  for (; p < last; p += 4, o += 3) {
    const uint32_t g = Group(p);
    seen |= g;
    PutGroupWide(o, g);
  }
  // "=" reads as a character outside the alphabet, so padding anywhere but
  // in the last two places is a fault.
  uint32_t g = kDecode.place[0][last[0]] | kDecode.place[1][last[1]];
  if (pad < 2) g |= kDecode.place[2][last[2]];
  if (pad < 1) g |= kDecode.place[3][last[3]];
  if ((seen | g) & kNotBase64) return std::nullopt;
  o[0] = static_cast<char>(g >> 16);
  if (pad < 2) o[1] = static_cast<char>(g >> 8);
  if (pad < 1) o[2] = static_cast<char>(g);
  return out;
}

int Base64DigitValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::string DecodeBase64Prefix(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t group = 0;
  int have = 0;  // characters in the group so far
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') continue;
    if (c == '=') {
      // "xx==" or "xxx=" closes the text; anything else is a fault.
      size_t next = i + 1;
      while (next < text.size() && (text[next] == '\r' || text[next] == '\n')) {
        ++next;
      }
      const bool closes =
          have == 3 || (have == 2 && next < text.size() && text[next] == '=');
      if (!closes) break;
      group <<= 6 * (4 - have);
      out.push_back(static_cast<char>(group >> 16));
      if (have == 3) out.push_back(static_cast<char>(group >> 8));
      break;
    }
    const int v = Base64DigitValue(c);
    if (v < 0) break;
    group = group << 6 | static_cast<uint32_t>(v);
    if (++have == 4) {
      out.push_back(static_cast<char>(group >> 16));
      out.push_back(static_cast<char>(group >> 8));
      out.push_back(static_cast<char>(group));
      group = 0;
      have = 0;
    }
  }
  return out;
}

std::string EncodeBase64(std::string_view bytes) {
  // Written straight into the result (with room for the NUL that OpenSSL
  // ends each chunk with): a scratch buffer the size of a whole chunk cost
  // every short text, a key or an id, a 256 KiB allocation and clearing.
  std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');
  size_t at = 0;
  // Whole chunks are multiples of 3 bytes, so only the last one pads.
  while (!bytes.empty()) {
    const std::string_view chunk = bytes.substr(0, kEncodeChunk);
    const int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + at),
                        reinterpret_cast<const unsigned char*>(chunk.data()),
                        static_cast<int>(chunk.size()));
    at += static_cast<size_t>(n);
    bytes.remove_prefix(chunk.size());
  }
  out.resize(at);
  return out;
}

std::string EncodeBase64Url(std::string_view bytes) {
  std::string text = EncodeBase64(bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return text;
}

std::optional<std::string> DecodeBase64Url(std::string_view text) {
  if (text.size() % 4 == 1) return std::nullopt;
  std::string padded(text);
  for (char& c : padded) {
    if (c == '+' || c == '/' || c == '=') return std::nullopt;
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  padded.append((4 - padded.size() % 4) % 4, '=');
  return DecodeBase64(padded);
}

}  // namespace kst
