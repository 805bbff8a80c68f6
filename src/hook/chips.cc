#include "hook/chips.h"

#include <algorithm>
#include <cstddef>
#include <optional>

namespace kst::hook {
namespace {

// The length of the run of ASCII digits that `s` begins with.
size_t Digits(std::string_view s) {
  size_t n = 0;
  while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
  return n;
}

struct Chip {
  std::string_view digits;
  size_t length;  // from its "[" to its "]", both included
};

// The chip that begins at the "[" that `text` begins with; none when the
// text there is no chip. Scanned by hand rather than with a regular
// expression: every prompt runs the hook, and compiling one cost it more
// than the rest of its own work.
std::optional<Chip> ChipAt(std::string_view text) {
  std::string_view rest = text.substr(1);
  if (rest.starts_with("element #")) {
    rest.remove_prefix(9);
    const size_t n = Digits(rest);
    if (n == 0 || n == rest.size() || rest[n] != ']') return std::nullopt;
    return Chip{rest.substr(0, n), 1 + 9 + n + 1};
  }
  if (!rest.starts_with("kst_")) return std::nullopt;
  rest.remove_prefix(4);
  const size_t n = Digits(rest);
  if (n == 0 || n == rest.size()) return std::nullopt;
  if (rest[n] == ']') return Chip{rest.substr(0, n), 1 + 4 + n + 1};
  if (rest[n] != ' ') return std::nullopt;
  // A label: anything up to the "]" but a line feed.
  const size_t end = rest.find_first_of("]\n", n + 1);
  if (end == std::string_view::npos || rest[end] != ']') return std::nullopt;
  return Chip{rest.substr(0, n), 1 + 4 + end + 1};
}

}  // namespace

std::vector<std::string> ChipIDs(std::string_view text) {
  std::vector<std::string> ids;
  size_t at = text.find('[');
  while (at != std::string_view::npos) {
    const std::optional<Chip> chip = ChipAt(text.substr(at));
    if (!chip) {
      at = text.find('[', at + 1);
      continue;
    }
    std::string id = "kst_" + std::string(chip->digits);
    if (std::ranges::find(ids, id) == ids.end()) ids.push_back(std::move(id));
    at = text.find('[', at + chip->length);
  }
  return ids;
}

}  // namespace kst::hook
