// The delivery targets that are not agent sessions. Wherever a session id
// is accepted, these names are too.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kst::hub {

// The clipboard: picks sent there are copied for the user to paste.
inline constexpr std::string_view kClipboard = "clipboard";

// Whether `name` is a built-in target.
inline bool IsBuiltinTarget(std::string_view name) {
  return name == kClipboard;
}

// The label of a built-in target ("Clipboard"); none for other names.
inline std::optional<std::string> BuiltinLabel(std::string_view name) {
  if (name == kClipboard) return "Clipboard";
  return std::nullopt;
}

}  // namespace kst::hub
