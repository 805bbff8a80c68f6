// Small text helpers the app's services share.
#pragma once

#include <cstddef>
#include <string_view>

namespace kst::mac {

// `s` without white space and line feeds at either end.
std::string_view TrimSpace(std::string_view s);

// The last `n` characters (code points) of the UTF-8 text `s`.
std::string_view LastChars(std::string_view s, size_t n);

// Whether `s` is valid UTF-8.
bool IsUtf8(std::string_view s);

}  // namespace kst::mac
