// Shaping texts for the lines an agent reads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kst::integrations::lib {

// `path` with the user's home folder written as "~" ("~" for the home
// itself, "~/rest" below it); any other path unchanged.
std::string Tilde(std::string_view path);

// `text` on one line: every run of white space one blank, trimmed; when
// longer than `n` UTF-16 units, its first n - 1 units and "…".
std::string Cut(std::string_view text, int64_t n);

// `text` as a JSON string literal.
std::string Quote(std::string_view text);

}  // namespace kst::integrations::lib
