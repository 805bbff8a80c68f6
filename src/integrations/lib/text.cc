#include "integrations/lib/text.h"

#include "js/json.h"
#include "js/value.h"
#include "paths/paths.h"

namespace kst::integrations::lib {

std::string Tilde(std::string_view path) { return paths::Tilde(path); }

std::string Cut(std::string_view text, int64_t n) {
  std::string line = js::Squash(text);
  if (js::Len(line) <= n) return line;
  return js::Slice(line, 0, n - 1) + "…";
}

std::string Quote(std::string_view text) { return js::QuoteString(text); }

}  // namespace kst::integrations::lib
