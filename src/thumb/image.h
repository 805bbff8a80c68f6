// A small picture in memory: 8-bit RGB, rows top to bottom.
#pragma once

#include <cstdint>
#include <vector>

namespace kst::thumb {

struct Image {
  int width = 0;
  int height = 0;
  // width * height pixels of three bytes (red, green, blue), row by row.
  std::vector<uint8_t> rgb;
};

}  // namespace kst::thumb
