#include "mac/app/shell/text.h"

#include <fmt/format.h>
#include <unicode/ubrk.h>
#include <unicode/utext.h>

#include <cmath>
#include <memory>

#include "js/utf8.h"

namespace kst::mac {
namespace {

bool IsUnicodeSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Where the code point that ends at s[end - 1] starts.
size_t RuneStartBefore(std::string_view s, size_t end) {
  size_t start = end - 1;
  // A code point is at most four bytes; a stray continuation byte stands
  // alone.
  while (start > 0 && end - start < 4 &&
         (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
    --start;
  }
  js::Rune r = js::DecodeRune(s, start);
  return r.valid && start + r.size == end ? start : end - 1;
}

// One character break iterator per thread: opening one loads the rules,
// which costs far more than walking a short text.
struct Breaker {
  UBreakIterator* it = nullptr;
  Breaker() {
    UErrorCode status = U_ZERO_ERROR;
    it = ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status);
    if (U_FAILURE(status)) it = nullptr;
  }
  ~Breaker() {
    if (it != nullptr) ubrk_close(it);
  }
};

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  size_t begin = s.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  return s.substr(begin, s.find_last_not_of(kSpace) - begin + 1);
}

std::string_view TrimUnicodeSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    js::Rune r = js::DecodeRune(s, begin);
    if (!r.valid || !IsUnicodeSpace(r.code)) break;
    begin += r.size;
  }
  size_t end = s.size();
  while (end > begin) {
    size_t start = RuneStartBefore(s, end);
    js::Rune r = js::DecodeRune(s, start);
    if (!r.valid || !IsUnicodeSpace(r.code)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::string_view LastChars(std::string_view s, size_t n) {
  size_t pos = s.size();
  for (size_t count = 0; pos > 0 && count < n;) {
    --pos;
    if ((static_cast<unsigned char>(s[pos]) & 0xC0) != 0x80) ++count;
  }
  return s.substr(pos);
}

GraphemeCut FirstGraphemes(std::string_view s, size_t n) {
  // Plain ASCII without carriage returns (CR LF is one character) has one
  // character per byte.
  bool simple = true;
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80 || c == '\r') {
      simple = false;
      break;
    }
  }
  if (simple) return {s.substr(0, n), s.size() > n};

  thread_local Breaker breaker;
  UErrorCode status = U_ZERO_ERROR;
  UText* text = utext_openUTF8(nullptr, s.data(),
                               static_cast<int64_t>(s.size()), &status);
  if (breaker.it == nullptr || U_FAILURE(status)) {
    // Without the break rules, count code points: never more characters
    // than there are.
    if (text != nullptr) utext_close(text);
    size_t pos = 0, count = 0;
    while (pos < s.size() && count < n) {
      pos += js::DecodeRune(s, pos).size;
      ++count;
    }
    return {s.substr(0, pos), pos < s.size()};
  }
  ubrk_setUText(breaker.it, text, &status);
  size_t end = 0;
  int32_t at = ubrk_first(breaker.it);
  for (size_t count = 0; count < n; ++count) {
    at = ubrk_next(breaker.it);
    if (at == UBRK_DONE) break;
    end = static_cast<size_t>(at);
  }
  utext_close(text);
  if (end > s.size()) end = s.size();
  return {s.substr(0, end), end < s.size()};
}

bool IsUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    js::Rune r = js::DecodeRune(s, i);
    if (!r.valid) return false;
    i += r.size;
  }
  return true;
}

std::string WholeSeconds(double seconds) {
  return fmt::format("{:.0f}", std::trunc(seconds) + 0.0);
}

}  // namespace kst::mac
