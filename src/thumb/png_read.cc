#include "thumb/png_read.h"

#include <fcntl.h>
#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace kst::thumb {
namespace {

// Everything one read holds. It lives in the caller of Decode, not in the
// function that calls setjmp: libpng's jump back on an error then skips
// no destructor, and leaves no local variable of that function in doubt.
struct PngRead {
  FILE* file = nullptr;
  png_structp png = nullptr;
  png_infop info = nullptr;
  // libpng's reason for the failure.
  char error[200] = "damaged file";

  int max_side = 0;
  Size in;
  Size out;
  // One row of the picture (or of one pass of an interlaced one), as
  // red, green, blue, alpha.
  std::vector<png_byte> row;
  // The column of the result that each column of the picture falls in.
  std::vector<int> column;
  // Per pixel of the result: the sums of red, green and blue of the
  // pixels it covers, and their number.
  std::vector<uint64_t> sums;

  PngRead() = default;
  PngRead(const PngRead&) = delete;
  PngRead& operator=(const PngRead&) = delete;
  ~PngRead() {
    if (png != nullptr) {
      png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr);
    }
    if (file != nullptr) fclose(file);
  }
};

[[noreturn]] void OnError(png_structp png, png_const_charp message) {
  auto* r = static_cast<PngRead*>(png_get_error_ptr(png));
  std::snprintf(r->error, sizeof r->error, "%s", message);
  png_longjmp(png, 1);
}

// Warnings (an odd colour profile, say) change nothing for a thumbnail
// and would only fill the log.
void OnWarning(png_structp, png_const_charp) {}

// Adds the row `row` of the picture, which holds `count` pixels, the
// first at column `first` and the next ones `step` columns apart.
void AddRow(PngRead& r, int y, int count, int first, int step) {
  const int64_t out_y = int64_t{y} * r.out.height / r.in.height;
  uint64_t* line = r.sums.data() + out_y * r.out.width * 4;
  const png_byte* p = r.row.data();
  for (int i = 0, x = first; i < count; ++i, x += step, p += 4) {
    uint64_t* s = line + r.column[x] * 4;
    const unsigned alpha = p[3];
    // Laid over white.
    for (int k = 0; k < 3; ++k) {
      s[k] += (p[k] * alpha + 255 * (255 - alpha) + 127) / 255;
    }
    s[3] += 1;
  }
}

// Reads the picture into r.sums. False when libpng failed; r.error then
// says why.
bool Decode(PngRead& r) {
  if (setjmp(png_jmpbuf(r.png))) return false;
  png_init_io(r.png, r.file);
  png_set_sig_bytes(r.png, 8);
  png_set_user_limits(r.png, kMaxPngSide, kMaxPngSide);
  png_read_info(r.png, r.info);
  r.in = {static_cast<int>(png_get_image_width(r.png, r.info)),
          static_cast<int>(png_get_image_height(r.png, r.info))};
  const bool interlaced =
      png_get_interlace_type(r.png, r.info) == PNG_INTERLACE_ADAM7;

  // Whatever the file holds becomes 8-bit red, green, blue and alpha.
  png_set_expand(r.png);
  png_set_strip_16(r.png);
  png_set_gray_to_rgb(r.png);
  png_set_add_alpha(r.png, 0xff, PNG_FILLER_AFTER);
  png_read_update_info(r.png, r.info);
  if (png_get_channels(r.png, r.info) != 4 ||
      png_get_bit_depth(r.png, r.info) != 8) {
    png_error(r.png, "unexpected pixel layout");
  }

  r.out = FitWithin(r.in, r.max_side);
  r.row.resize(png_get_rowbytes(r.png, r.info));
  r.column.resize(r.in.width);
  for (int x = 0; x < r.in.width; ++x) {
    r.column[x] = static_cast<int>(int64_t{x} * r.out.width / r.in.width);
  }
  r.sums.assign(static_cast<size_t>(r.out.width) * r.out.height * 4, 0);

  // Without libpng's interlace handling an interlaced picture comes as
  // seven smaller ones, each a regular share of its pixels; every pixel
  // is in exactly one of them, so they add up as they come.
  if (!interlaced) {
    for (int y = 0; y < r.in.height; ++y) {
      png_read_row(r.png, r.row.data(), nullptr);
      AddRow(r, y, r.in.width, 0, 1);
    }
  } else {
    for (int pass = 0; pass < PNG_INTERLACE_ADAM7_PASSES; ++pass) {
      const int cols = static_cast<int>(PNG_PASS_COLS(r.in.width, pass));
      const int rows = static_cast<int>(PNG_PASS_ROWS(r.in.height, pass));
      // libpng skips the empty passes of a small picture.
      if (cols == 0 || rows == 0) continue;
      for (int i = 0; i < rows; ++i) {
        png_read_row(r.png, r.row.data(), nullptr);
        AddRow(r, static_cast<int>(PNG_ROW_FROM_PASS_ROW(i, pass)), cols,
               static_cast<int>(PNG_PASS_START_COL(pass)),
               1 << PNG_PASS_COL_SHIFT(pass));
      }
    }
  }
  // What follows the pixels (the end marker, text chunks) is not read: a
  // file cut short after them still gives its picture.
  return true;
}

}  // namespace

Size FitWithin(Size size, int max_side) {
  if (size.width <= max_side && size.height <= max_side) return size;
  auto scaled = [max_side](int side, int longer) {
    return std::max(1, static_cast<int>(std::lround(static_cast<double>(side) *
                                                    max_side / longer)));
  };
  if (size.width >= size.height) {
    return {max_side, scaled(size.height, size.width)};
  }
  return {scaled(size.width, size.height), max_side};
}

Result<Image> ReadPngFitted(const std::string& path, int max_side) {
  PngRead r;
  r.max_side = max_side;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Failf("{}: {}", path, std::strerror(errno));
  r.file = fdopen(fd, "rb");
  if (r.file == nullptr) {
    const int err = errno;
    close(fd);
    return Failf("{}: {}", path, std::strerror(err));
  }
  png_byte signature[8];
  if (std::fread(signature, 1, sizeof signature, r.file) != sizeof signature ||
      png_sig_cmp(signature, 0, sizeof signature) != 0) {
    return Failf("{}: not a PNG file", path);
  }
  r.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &r, OnError, OnWarning);
  if (r.png != nullptr) r.info = png_create_info_struct(r.png);
  if (r.info == nullptr) return Failf("{}: out of memory", path);
  if (!Decode(r)) return Failf("{}: {}", path, r.error);

  Image image{r.out.width, r.out.height, {}};
  image.rgb.resize(static_cast<size_t>(r.out.width) * r.out.height * 3);
  for (size_t i = 0, n = image.rgb.size() / 3; i < n; ++i) {
    const uint64_t* s = &r.sums[i * 4];
    for (int k = 0; k < 3; ++k) {
      image.rgb[i * 3 + k] =
          static_cast<uint8_t>(s[3] == 0 ? 255 : (s[k] + s[3] / 2) / s[3]);
    }
  }
  return image;
}

}  // namespace kst::thumb
