#include "mac/app/shell/url_text.h"

#include "base/percent.h"

namespace kst::mac {

std::string PercentDecoded(std::string_view s) {
  return *PercentDecode(s, {.keep_bad_escapes = true});
}

std::string UrlPath(std::string_view url) {
  const size_t colon = url.find(':');
  if (colon == std::string_view::npos) return "";
  std::string_view rest = url.substr(colon + 1);
  rest = rest.substr(0, rest.find_first_of("?#"));
  if (!rest.starts_with("//")) return "";
  rest.remove_prefix(2);
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return "";
  return PercentDecoded(rest.substr(slash));
}

}  // namespace kst::mac
