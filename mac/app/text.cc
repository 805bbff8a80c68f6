#include "mac/app/text.h"

#include "js/utf8.h"

namespace kst::mac {

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  size_t begin = s.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  return s.substr(begin, s.find_last_not_of(kSpace) - begin + 1);
}

std::string_view LastChars(std::string_view s, size_t n) {
  size_t pos = s.size();
  for (size_t count = 0; pos > 0 && count < n;) {
    --pos;
    if ((static_cast<unsigned char>(s[pos]) & 0xC0) != 0x80) ++count;
  }
  return s.substr(pos);
}

bool IsUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    js::Rune r = js::DecodeRune(s, i);
    if (!r.valid) return false;
    i += r.size;
  }
  return true;
}

}  // namespace kst::mac
