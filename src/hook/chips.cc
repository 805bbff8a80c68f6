#include "hook/chips.h"

#include <algorithm>
#include <memory>

#include <re2/re2.h>

#include "js/regex.h"

namespace kst::hook {

std::vector<std::string> ChipIDs(std::string_view text) {
  static const std::unique_ptr<RE2> kChip =
      js::MustCompile(R"(\[(?:element #(\d+)|kst_(\d+)(?: [^\]\n]*)?)\])");
  std::vector<std::string> ids;
  re2::StringPiece rest(text.data(), text.size());
  re2::StringPiece m[3];
  while (kChip->Match(rest, 0, rest.size(), RE2::UNANCHORED, m, 3)) {
    const re2::StringPiece digits = m[1].data() != nullptr ? m[1] : m[2];
    std::string id = "kst_" + std::string(digits.data(), digits.size());
    if (std::ranges::find(ids, id) == ids.end()) ids.push_back(std::move(id));
    rest.remove_prefix(static_cast<size_t>(m[0].data() - rest.data()) +
                       m[0].size());
  }
  return ids;
}

}  // namespace kst::hook
