#include "thumb/jpeg_write.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>

// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>

namespace kst::thumb {
namespace {

// Everything one encoding holds. It lives in the caller of Encode, not in
// the function that calls setjmp: the library's jump back on an error
// then skips no destructor, and leaves no local variable of that function
// in doubt.
struct JpegWrite {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  std::jmp_buf jump{};
  char error[JMSG_LENGTH_MAX] = "encoder failed";
  bool made = false;
  // The output, allocated and grown by the library; ours to free.
  unsigned char* out = nullptr;
  unsigned long size = 0;

  JpegWrite() = default;
  JpegWrite(const JpegWrite&) = delete;
  JpegWrite& operator=(const JpegWrite&) = delete;
  ~JpegWrite() {
    if (made) jpeg_destroy_compress(&c);
    std::free(out);
  }
};

// The library's default ends the process; this jumps back to Encode.
[[noreturn]] void OnError(j_common_ptr c) {
  auto* w = static_cast<JpegWrite*>(c->client_data);
  (*c->err->format_message)(c, w->error);
  std::longjmp(w->jump, 1);
}

// Warnings go nowhere rather than to standard error (the hub's log).
void OnMessage(j_common_ptr) {}

bool Encode(JpegWrite& w, const Image& image, int quality) {
  w.c.err = jpeg_std_error(&w.err);
  w.err.error_exit = OnError;
  w.err.output_message = OnMessage;
  w.c.client_data = &w;
  if (setjmp(w.jump)) return false;
  jpeg_create_compress(&w.c);
  w.made = true;
  jpeg_mem_dest(&w.c, &w.out, &w.size);
  w.c.image_width = static_cast<JDIMENSION>(image.width);
  w.c.image_height = static_cast<JDIMENSION>(image.height);
  w.c.input_components = 3;
  w.c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&w.c);
  jpeg_set_quality(&w.c, quality, TRUE);
  jpeg_start_compress(&w.c, TRUE);
  const size_t stride = static_cast<size_t>(image.width) * 3;
  while (w.c.next_scanline < w.c.image_height) {
    // The library only reads the row.
    JSAMPROW row =
        const_cast<JSAMPROW>(image.rgb.data() + w.c.next_scanline * stride);
    jpeg_write_scanlines(&w.c, &row, 1);
  }
  jpeg_finish_compress(&w.c);
  return true;
}

}  // namespace

Result<std::string> EncodeJpeg(const Image& image, int quality) {
  if (image.width <= 0 || image.height <= 0 ||
      image.rgb.size() != static_cast<size_t>(image.width) * image.height * 3) {
    return Fail("jpeg: empty or malformed picture");
  }
  JpegWrite w;
  if (!Encode(w, image, quality)) return Failf("jpeg: {}", w.error);
  return std::string(reinterpret_cast<const char*>(w.out), w.size);
}

}  // namespace kst::thumb
