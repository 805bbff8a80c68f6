#include "cli/pick_id.h"

#include "js/strings.h"
#include "js/utf8.h"
#include "js/value.h"

namespace kst::cli {

std::string PickId(std::string_view word) {
  std::string_view rest = word;
  if (rest.starts_with("element")) {
    rest.remove_prefix(7);
    while (!rest.empty()) {
      const js::Rune r = js::DecodeRune(rest, 0);
      if (!r.valid || !js::IsSpace(r.code)) break;
      rest.remove_prefix(r.size);
    }
  }
  if (rest.starts_with('#')) rest.remove_prefix(1);
  if (rest.empty()) return std::string(word);
  for (char c : rest) {
    if (c < '0' || c > '9') return std::string(word);
  }
  return "kst_" + std::string(rest);
}

}  // namespace kst::cli
