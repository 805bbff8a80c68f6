/*
 * Chains the two steps of a thumbnail: the PNG becomes a small picture in memory, and only a
 * picture that was read goes on to the encoder.
 */
#include "thumb/in_process.h"

#include "thumb/jpeg_write.h"
#include "thumb/png_read.h"

namespace kst::thumb {
namespace {

// Holds no state, so calls on several threads share nothing here.
class InProcess final : public Thumbnailer {
 public:
  Result<std::string> Make(const std::string& png,
                           const std::string&) override {
    Result<Image> image = ReadPngFitted(png, kMaxSide);
    if (!image) return std::unexpected(std::move(image.error()));
    return EncodeJpeg(*image, kQuality);
  }
};

}  // namespace

std::unique_ptr<Thumbnailer> InProcessThumbnailer() {
  return std::make_unique<InProcess>();
}

}  // namespace kst::thumb
