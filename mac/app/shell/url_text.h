// Pieces of URLs as the Mac's URL type reads them.
#pragma once

#include <string>
#include <string_view>

namespace kst::mac {

// `s` with its percent escapes decoded; a "%" that starts no escape stays
// as it is. A plus sign is a plus sign here, not a space.
std::string PercentDecoded(std::string_view s);

// The path of a URL "scheme://authority/path?query#fragment", percent
// escapes decoded: "" when it has none (or no authority at all).
std::string UrlPath(std::string_view url);

}  // namespace kst::mac
