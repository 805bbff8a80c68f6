// Sets of names looked up by string_view without copying the key.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>

namespace kst::snaptext {

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const {
    return std::hash<std::string_view>{}(s);
  }
};

using StringSet = std::unordered_set<std::string, StringHash, std::equal_to<>>;

}  // namespace kst::snaptext
