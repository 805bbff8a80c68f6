// For tests: PNG files of every kind made to order, and the size of a
// JPEG read back.
#pragma once

#include <png.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "thumb/png_read.h"

namespace kst::thumb {

using Rgba = std::array<uint8_t, 4>;

struct PngSpec {
  int width = 1;
  int height = 1;
  int color_type = PNG_COLOR_TYPE_RGB;  // any PNG_COLOR_TYPE_*
  int bit_depth = 8;                    // 1, 2, 4, 8 or 16 as the type allows
  bool interlaced = false;
};

// Writes a PNG of `spec` to `path` whose pixel (x, y) is `pixel(x, y)`:
// grey types take the red channel, types without alpha drop it, 16-bit
// samples are the 8-bit value times 257, 1-bit grey is white from 128 up,
// and a palette holds the distinct colours (at most 256) with their
// alpha. Aborts on any failure: the test is wrong then.
inline void WritePng(const std::string& path, const PngSpec& spec,
                     const std::function<Rgba(int x, int y)>& pixel) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::abort();
  png_structp png =
      png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_init_io(png, f);
  png_set_IHDR(png, info, spec.width, spec.height, spec.bit_depth,
               spec.color_type,
               spec.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  std::map<Rgba, int> palette;
  if (spec.color_type == PNG_COLOR_TYPE_PALETTE) {
    for (int y = 0; y < spec.height; ++y) {
      for (int x = 0; x < spec.width; ++x) palette.emplace(pixel(x, y), 0);
    }
    if (palette.size() > 256) std::abort();
    std::vector<png_color> colors;
    std::vector<png_byte> alpha;
    for (auto& [c, index] : palette) {
      index = static_cast<int>(colors.size());
      colors.push_back({c[0], c[1], c[2]});
      alpha.push_back(c[3]);
    }
    png_set_PLTE(png, info, colors.data(), static_cast<int>(colors.size()));
    png_set_tRNS(png, info, alpha.data(), static_cast<int>(alpha.size()),
                 nullptr);
  }
  png_write_info(png, info);
  const int channels = png_get_channels(png, info);
  std::vector<std::vector<png_byte>> rows(spec.height);
  for (int y = 0; y < spec.height; ++y) {
    std::vector<png_byte>& row = rows[y];
    row.assign(png_get_rowbytes(png, info), 0);
    for (int x = 0; x < spec.width; ++x) {
      const Rgba c = pixel(x, y);
      if (spec.color_type == PNG_COLOR_TYPE_PALETTE) {
        row[x] = static_cast<png_byte>(palette.at(c));
        continue;
      }
      if (spec.bit_depth == 1) {
        if (c[0] >= 128) row[x / 8] |= static_cast<png_byte>(0x80 >> (x % 8));
        continue;
      }
      std::vector<uint8_t> samples;
      if (spec.color_type & PNG_COLOR_MASK_COLOR) {
        samples = {c[0], c[1], c[2]};
      } else {
        samples = {c[0]};
      }
      if (spec.color_type & PNG_COLOR_MASK_ALPHA) samples.push_back(c[3]);
      for (int k = 0; k < channels; ++k) {
        if (spec.bit_depth == 16) {
          row[(x * channels + k) * 2] = samples[k];
          row[(x * channels + k) * 2 + 1] = samples[k];
        } else {
          row[x * channels + k] = samples[k];
        }
      }
    }
  }
  std::vector<png_bytep> pointers;
  for (auto& row : rows) pointers.push_back(row.data());
  png_write_image(png, pointers.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  std::fclose(f);
}

// The width and height a JPEG's frame header gives; none when there is
// no frame header.
inline std::optional<Size> JpegSize(std::string_view jpeg) {
  auto byte = [&](size_t i) { return static_cast<uint8_t>(jpeg[i]); };
  if (jpeg.size() < 4 || byte(0) != 0xFF || byte(1) != 0xD8)
    return std::nullopt;
  size_t i = 2;
  while (i + 9 < jpeg.size() && byte(i) == 0xFF) {
    const uint8_t marker = byte(i + 1);
    const size_t length = byte(i + 2) << 8 | byte(i + 3);
    if (marker >= 0xC0 && marker <= 0xC3) {
      return Size{byte(i + 7) << 8 | byte(i + 8),
                  byte(i + 5) << 8 | byte(i + 6)};
    }
    i += 2 + length;
  }
  return std::nullopt;
}

}  // namespace kst::thumb
