// Looking inside a picked app's files: the app bundle that holds its
// executable, what that bundle carries, and which telltale texts its
// executable contains. Results are cached for the life of the process,
// so a bundle or an unchanged executable is read once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "bridge/decode.h"

namespace kst::integrations::lib {

// What an app bundle holds.
struct Contents {
  // Entry names of Contents/Frameworks, in directory-listing order.
  std::vector<std::string> frameworks;
  bool asar = false;     // Contents/Resources/app.asar exists
  bool app_dir = false;  // Contents/Resources/app exists

  static auto Fields() {
    return std::tuple{bridge::Field("frameworks", &Contents::frameworks),
                      bridge::Field("asar", &Contents::asar),
                      bridge::Field("appDir", &Contents::app_dir)};
  }
};

// The outermost ".app" bundle that `path` lies in (the shortest leading
// part that ends in ".app" and is followed by "/Contents/"); empty when
// none.
std::string BundleOf(std::string_view path);

// What `bundle` holds; empty Contents (not cached) for an empty path. An
// unreadable Frameworks folder gives no frameworks. Thread-safe; blocks on
// the file system the first time per bundle.
Contents BundleContents(const std::string& bundle);

// Executables larger than this are never searched.
inline constexpr int64_t kMarkerFileCap = int64_t{64} << 20;
// How much of an executable is searched at a time.
inline constexpr size_t kMarkerChunk = size_t{4} << 20;

// The texts of `markers` found in the bytes of the file at `path`, in the
// order they were found (by chunk, and within a chunk in list order); a
// text that straddles two chunks is found. Empty, without reading, for an
// empty path, a path under /System/ or /usr/, anything but a regular file,
// or a file larger than kMarkerFileCap. Stops reading once every marker is
// found. Cached per path, size, modification time and marker list; a file
// that cannot be opened caches an empty list. Thread-safe; blocks while
// reading.
std::vector<std::string> BinaryMarkers(const std::string& path,
                                       const std::vector<std::string>& markers);

}  // namespace kst::integrations::lib
