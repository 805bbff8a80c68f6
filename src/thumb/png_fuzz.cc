// Fuzz target for reading a PNG file into a small picture: whatever the
// bytes, reading them gives an error or a picture of the size FitWithin
// gives for the size the file's header states, with three bytes a pixel.
// The bytes go to a memory file that the reader opens by its path.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <source_location>
#include <string>

#include "thumb/png_read.h"

namespace {

// Stops the run, naming the check that failed.
void Check(bool ok,
           std::source_location where = std::source_location::current()) {
  if (ok) return;
  std::fprintf(stderr, "check failed at %s:%u\n", where.file_name(),
               static_cast<unsigned>(where.line()));
  std::abort();
}

uint32_t BigEndian(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 |
         p[3];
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
  Check(size >= 24);
  const kst::thumb::Size stated{static_cast<int>(BigEndian(data + 16)),
                                static_cast<int>(BigEndian(data + 20))};
  const kst::thumb::Size want = kst::thumb::FitWithin(stated, kSide);
  Check(image->width == want.width && image->height == want.height);
  Check(image->width >= 1 && image->height >= 1);
  Check(image->rgb.size() == static_cast<size_t>(image->width) *
                                 static_cast<size_t>(image->height) * 3);
  return 0;
}
