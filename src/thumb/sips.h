// Thumbnails made by macOS's image tool, sips.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "thumb/thumbnailer.h"

namespace kst::thumb {

// How long one conversion may take before the tool is killed.
inline constexpr std::chrono::milliseconds kSipsLimit{10000};

// Runs `<program> -Z 160 -s format jpeg -s formatOptions 75 <png> --out
// <scratch>` (arguments passed as they are, no shell), reads the JPEG it
// wrote and removes it. Fails when the tool cannot be started, fails,
// times out, or leaves no readable file.
std::unique_ptr<Thumbnailer> SipsThumbnailer(
    std::string program = "/usr/bin/sips");

}  // namespace kst::thumb
