// Fuzz target for reading a PNG file into a small picture: whatever the
// bytes, reading them gives an error or a picture of the size FitWithin
// gives for the size the file's header states, with three bytes a pixel.
// The bytes go to a memory file that the reader opens by its path.
//
// libpng lets unknown chunks come before the header, so the header is
// found by walking the chunks, not at a fixed place.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "testkit/fuzz_check.h"
#include "thumb/png_read.h"

namespace {

using kst::testkit::Check;

uint32_t BigEndian(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 |
         p[3];
}

// Where the data of the first header chunk begins, or 0 when the chunks
// after the signature hold none whole. `size` is at least the signature.
size_t FindHeader(const uint8_t* data, size_t size) {
  constexpr size_t kSignature = 8, kChunkHead = 8, kHeaderData = 13, kCrc = 4;
  size_t at = kSignature;
  while (size - at >= kChunkHead) {
    const uint64_t length = BigEndian(data + at);
    const size_t body = at + kChunkHead;
    if (std::memcmp(data + at + 4, "IHDR", 4) == 0) {
      return size - body >= kHeaderData ? body : 0;
    }
    if (length + kCrc > size - body) return 0;
    at = body + length + kCrc;
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int fd = memfd_create("png_fuzz", MFD_CLOEXEC);
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  Check(fd >= 0);
  Check(ftruncate(fd, 0) == 0);
  Check(pwrite(fd, data, size, 0) == static_cast<ssize_t>(size));

  constexpr int kSide = 64;
  const kst::Result<kst::thumb::Image> image =
      kst::thumb::ReadPngFitted(path, kSide);
  if (!image) return 0;
  // A file that read holds its signature and a header chunk.
  Check(size >= 8);
  const size_t header = FindHeader(data, size);
  Check(header != 0);
  const kst::thumb::Size stated{static_cast<int>(BigEndian(data + header)),
                                static_cast<int>(BigEndian(data + header + 4))};
  const kst::thumb::Size want = kst::thumb::FitWithin(stated, kSide);
  Check(image->width == want.width && image->height == want.height);
  Check(image->width >= 1 && image->height >= 1);
  Check(image->rgb.size() == static_cast<size_t>(image->width) *
                                 static_cast<size_t>(image->height) * 3);
  return 0;
}
