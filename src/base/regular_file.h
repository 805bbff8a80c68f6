// Local files that a picked app or a page names (bundles, source maps,
// project sources). Only regular files are read, each up to a size cap and
// a deadline: a name chosen by a page (a FIFO, /dev/zero, a device, a huge
// file) can neither hold the reader nor flood its memory.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace kst::integrations::lib {

class RegularFile {
 public:
  // Opens `path` (following links) without waiting on it: a FIFO or a
  // device is opened non-blocking and then refused. None for anything but
  // a regular file, or when it cannot be opened.
  static std::optional<RegularFile> Open(const std::string& path);

  RegularFile(RegularFile&& other) noexcept;
  RegularFile& operator=(RegularFile&& other) noexcept;
  RegularFile(const RegularFile&) = delete;
  RegularFile& operator=(const RegularFile&) = delete;
  ~RegularFile();

  int64_t size() const { return size_; }
  // Modification time in nanoseconds since the Unix epoch.
  int64_t mtime_ns() const { return mtime_ns_; }

  // The whole file from its start; none when it holds more than `cap`
  // bytes (also when it grew past it since it was opened), a read fails,
  // or `deadline` passes before the end (tested between chunks). Blocks
  // on the file system.
  std::optional<std::string> ReadAll(
      int64_t cap, std::chrono::steady_clock::time_point deadline =
                       std::chrono::steady_clock::time_point::max());

 private:
  RegularFile(int fd, int64_t size, int64_t mtime_ns)
      : fd_(fd), size_(size), mtime_ns_(mtime_ns) {}

  int fd_ = -1;
  int64_t size_ = 0;
  int64_t mtime_ns_ = 0;
};

// RegularFile::Open and ReadAll in one.
std::optional<std::string> ReadRegularFile(
    const std::string& path, int64_t cap,
    std::chrono::steady_clock::time_point deadline =
        std::chrono::steady_clock::time_point::max());

}  // namespace kst::integrations::lib
