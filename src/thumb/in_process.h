// Thumbnails made in this process: the PNG is decoded and shrunk by
// ReadPngFitted and written by EncodeJpeg. Needs no tool and no file of
// its own.
#pragma once

#include <memory>

#include "thumb/thumbnailer.h"

namespace kst::thumb {

// Leaves `scratch` alone.
std::unique_ptr<Thumbnailer> InProcessThumbnailer();

}  // namespace kst::thumb
