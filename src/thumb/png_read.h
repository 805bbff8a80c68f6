// Reading a PNG file straight into a small picture.
#pragma once

#include <string>

#include "base/error.h"
#include "thumb/image.h"

namespace kst::thumb {

// A PNG larger than this on either side is refused: no browser or screen
// makes one, and decoding it would take very long.
inline constexpr int kMaxPngSide = 16384;

struct Size {
  int width = 0;
  int height = 0;
  bool operator==(const Size&) const = default;
};

// The size a picture of `size` takes when shrunk, keeping its proportions,
// so that its longer side is at most `max_side` (each side at least 1). A
// picture that fits already keeps its size.
Size FitWithin(Size size, int max_side);

// The PNG file at `path` shrunk with FitWithin(max_side): each pixel of
// the result is the mean of the pixels it covers, transparency laid over
// white. Any PNG colour type, bit depth and interlacing is read; the
// picture is read a row at a time, so memory stays small whatever its
// size. Fails when the file cannot be read, is not a PNG, is damaged, or
// is larger than kMaxPngSide.
Result<Image> ReadPngFitted(const std::string& path, int max_side);

}  // namespace kst::thumb
