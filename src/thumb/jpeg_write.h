// Writing a picture as JPEG.
#pragma once

#include <string>

#include "base/error.h"
#include "thumb/image.h"

namespace kst::thumb {

// The JPEG bytes of `image` at `quality` (1 to 100, baseline, 4:2:0).
// Fails only when the encoder does (an empty picture, for one).
Result<std::string> EncodeJpeg(const Image& image, int quality);

}  // namespace kst::thumb
