// The app bundle the program runs from (Kestrine.app): its resources and
// the values of its Info.plist. Any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kst::mac::platform {

// The bundle's resource directory (Kestrine.app/Contents/Resources); the
// empty text when the program has none.
std::string ResourcePath();

// The Info.plist value of `key` when it is a string; none when the key is
// missing or holds another type.
std::optional<std::string> InfoString(std::string_view key);
// The Info.plist value of `key` when it is a boolean; none when the key is
// missing or holds another type.
std::optional<bool> InfoBool(std::string_view key);

}  // namespace kst::mac::platform
