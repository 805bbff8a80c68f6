#include "base/base64.h"

#include <openssl/evp.h>

#include <climits>
#include <cstdint>

namespace kst {
namespace {

bool InAlphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// OpenSSL counts in int.
constexpr size_t kMaxText = (static_cast<size_t>(INT_MAX) / 4) * 4;
constexpr size_t kEncodeChunk = 3 << 16;

}  // namespace

std::optional<std::string> DecodeBase64(std::string_view text) {
  if (text.size() % 4 != 0 || text.size() > kMaxText) return std::nullopt;
  size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') {
    ++pad;
  }
  // OpenSSL's decoder skips surrounding white space and reads "=" as
  // zero bits, so the text is checked whole before it is handed over.
  for (size_t i = 0; i < text.size() - pad; ++i) {
    if (!InAlphabet(text[i])) return std::nullopt;
  }
  if (text.empty()) return std::string();
  std::string out(text.size() / 4 * 3, '\0');
  const int n =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(text.data()),
                      static_cast<int>(text.size()));
  if (n < 0 || static_cast<size_t>(n) != out.size()) return std::nullopt;
  out.resize(out.size() - pad);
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
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::string buf(kEncodeChunk / 3 * 4 + 1, '\0');
  // Whole chunks are multiples of 3 bytes, so only the last one pads.
  while (!bytes.empty()) {
    const std::string_view chunk = bytes.substr(0, kEncodeChunk);
    const int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(buf.data()),
                        reinterpret_cast<const unsigned char*>(chunk.data()),
                        static_cast<int>(chunk.size()));
    out.append(buf.data(), static_cast<size_t>(n));
    bytes.remove_prefix(chunk.size());
  }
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
