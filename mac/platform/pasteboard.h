// The general pasteboard, as plain text. Main queue.
#pragma once

#include <string>

namespace kst::mac::platform {

// Replaces the pasteboard's contents with `text` as plain text.
void SetPasteboardText(const std::string& text);

}  // namespace kst::mac::platform
