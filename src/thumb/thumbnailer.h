// Thumbnails of pick screenshots: small JPEGs for the lists of recent
// picks, made by whatever this platform does best behind one interface.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kst::thumb {

// A thumbnail's longer side is at most this many pixels; a smaller
// screenshot keeps its size.
inline constexpr int kMaxSide = 160;
// The JPEG quality of thumbnails (1 to 100).
inline constexpr int kQuality = 75;

class Thumbnailer {
 public:
  Thumbnailer() = default;
  virtual ~Thumbnailer() = default;
  Thumbnailer(const Thumbnailer&) = delete;
  Thumbnailer& operator=(const Thumbnailer&) = delete;

  // The JPEG bytes of the thumbnail of the PNG file `png`: at most
  // kMaxSide pixels on its longer side, quality kQuality. `scratch` is a
  // file the maker may write while it works; it is gone when Make
  // returns. Blocks. Fails when the file cannot be read or converted.
  // Thread-safe: calls may run on many threads at once.
  virtual Result<std::string> Make(const std::string& png,
                                   const std::string& scratch) = 0;
};

// This platform's thumbnailer: on macOS the system's image tool
// (SipsThumbnailer), elsewhere the one in this process
// (InProcessThumbnailer). (system_mac.cc, system_other.cc)
std::unique_ptr<Thumbnailer> System();

// "data:image/jpeg;base64," followed by the standard base64 of `jpeg`.
std::string DataUrl(std::string_view jpeg);

}  // namespace kst::thumb
