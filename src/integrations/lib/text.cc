/*
 * Small text helpers, mostly thin layers over the js and paths libraries, so lengths and cuts
 * follow JavaScript's string rules.
 */
#include "integrations/lib/text.h"

#include "js/json.h"
#include "js/strings.h"
#include "js/value.h"
#include "paths/paths.h"

namespace kst::integrations::lib {

std::string Tilde(std::string_view path) { return paths::Tilde(path); }

std::string Cut(std::string_view text, int64_t n) {
  std::string line = js::Squash(text);
  if (js::Len(line) <= n) return line;
  // The "…" takes one unit itself, so the result stays within n.
  return js::Slice(line, 0, n - 1) + "…";
}

std::string Quote(std::string_view text) { return js::QuoteString(text); }

std::optional<std::string> NonEmpty(std::optional<std::string> text) {
  if (!text || text->empty()) return std::nullopt;
  return text;
}

void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  // Resumes after the inserted text: replacing "a" by "ab" in "aa" gives "abab" and ends.
  for (size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace kst::integrations::lib
