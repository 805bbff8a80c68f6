// Recognising images and fonts by their leading bytes, whatever a data URI
// claims to hold.
#pragma once

#include <string>
#include <string_view>

namespace kst::share {

// The MIME type of `bytes` by their first bytes ("image/png", "font/woff2",
// "image/svg+xml", ...), or the empty text when none is recognised. An SVG
// document is recognised only when its <svg> tag starts within the first
// 4096 bytes (after an optional XML declaration, comments and a doctype).
std::string SniffType(std::string_view bytes);

}  // namespace kst::share
