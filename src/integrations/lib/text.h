// Shaping texts for the lines an agent reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kst::integrations::lib {

// What stands between the fields of one line.
inline constexpr std::string_view kSeparator = "  \u00b7  ";

// `path` with the user's home folder written as "~" ("~" for the home
// itself, "~/rest" below it); any other path unchanged.
std::string Tilde(std::string_view path);

// `text` on one line: every run of white space one blank, trimmed; when
// longer than `n` UTF-16 units, its first n - 1 units and "…".
std::string Cut(std::string_view text, int64_t n);

// `text` as a JSON string literal.
std::string Quote(std::string_view text);

// None for a missing or empty text.
std::optional<std::string> NonEmpty(std::optional<std::string> text);

// Every `from` in `text`, left to right, replaced by `to`; a `to` that
// holds `from` is not searched again.
void ReplaceAll(std::string& text, std::string_view from, std::string_view to);

}  // namespace kst::integrations::lib
