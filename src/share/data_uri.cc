#include "share/data_uri.h"

#include "base/ascii.h"
#include "base/base64.h"
#include "base/percent.h"
#include "js/strings.h"
#include "js/utf8.h"
#include "js/value.h"

namespace kst::share {
namespace {

bool IsBase64Letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '-' || c == '_';
}

bool ValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const js::Rune r = js::DecodeRune(s, i);
    if (!r.valid) return false;
    i += r.size;
  }
  return true;
}

// The text of a payload that is not base64: every escape sound, no "&",
// and UTF-8 once decoded.
std::optional<std::string> TextBody(std::string_view payload) {
  if (payload.find('&') != std::string_view::npos) return std::nullopt;
  std::optional<std::string> out = PercentDecode(payload);
  if (!out || !ValidUtf8(*out)) return std::nullopt;
  return out;
}

// The base64 body of `payload`, or its first bytes when `limit` is below
// its length.
std::optional<std::string> Base64Body(std::string_view payload, size_t limit) {
  // The whole payload is checked, even when only its start is decoded.
  for (size_t i = 0; i < payload.size();) {
    const char c = payload[i];
    if (IsBase64Letter(c) || c == '=') {
      ++i;
      continue;
    }
    const size_t space = js::SpaceAt(payload, i);
    if (space == 0) return std::nullopt;
    i += space;
  }
  // Letters wanted: whole groups of four covering `limit` bytes, and one
  // more to tell whether the text goes on.
  const size_t want = limit >= payload.size() ? SIZE_MAX : (limit + 2) / 3 * 4;
  std::string letters;
  for (size_t i = 0; i < payload.size() && letters.size() <= want;) {
    const char c = payload[i];
    if (c == '=') break;
    if (IsBase64Letter(c)) {
      letters += c;
      ++i;
    } else {
      i += js::SpaceAt(payload, i);
    }
  }
  if (letters.size() > want) {
    letters.resize(want);  // a multiple of four: no dangling letter
  }
  return NodeBase64(letters);
}

std::optional<std::string> Decode(std::string_view uri, size_t limit) {
  if (uri.size() < 5 || !EqualFoldAscii(uri.substr(0, 5), "data:")) {
    return std::nullopt;
  }
  const size_t comma = uri.find(',', 5);
  if (comma == std::string_view::npos) return std::nullopt;
  const std::string_view params = uri.substr(5, comma - 5);
  const std::string_view payload = uri.substr(comma + 1);
  if (params.size() >= 7 &&
      EqualFoldAscii(params.substr(params.size() - 7), ";base64")) {
    return Base64Body(payload, limit);
  }
  return TextBody(payload);
}

}  // namespace

std::optional<std::string> DecodeDataURI(std::string_view uri) {
  return Decode(uri, SIZE_MAX);
}

std::optional<std::string> DecodeDataURIPrefix(std::string_view uri,
                                               size_t limit) {
  return Decode(uri, limit);
}

std::string NodeBase64(std::string_view text) {
  std::string s(text.substr(0, text.find('=')));
  for (char& c : s) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  if (s.size() % 4 == 1) s.pop_back();
  if (s.size() % 4 != 0) s.append(4 - s.size() % 4, '=');
  std::optional<std::string> bytes = DecodeBase64(s);
  return bytes ? std::move(*bytes) : std::string();
}

}  // namespace kst::share
