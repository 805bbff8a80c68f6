// Names that come from outside (a relay device's host name) as one line of
// bounded length, for the places that store, list and print them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kst {

// `text` with every control character (C0, tab, line feed and carriage
// return included; DEL; C1 in its UTF-8 form) and every line or paragraph
// separator (U+2028, U+2029) replaced by U+FFFD, then cut to at most
// `max_bytes` bytes without splitting a UTF-8 sequence. Other bytes,
// invalid UTF-8 included, are kept as they are.
std::string OneLine(std::string_view text, size_t max_bytes);

// Whether OneLine would give `text` back unchanged.
bool IsOneLine(std::string_view text, size_t max_bytes);

}  // namespace kst
