// Files that someone else names (a page, a picked app, the user's ssh
// configuration and what it includes). Only regular files are read, each
// up to a size cap and a deadline: a name such as a FIFO, /dev/zero, a
// device or a huge file can neither hold the reader nor flood its memory.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/error.h"

namespace kst {

class RegularFile {
 public:
  // Opens `path` (following links) without waiting on it: a FIFO or a
  // device is opened non-blocking and then refused. Fails with "<path>:
  // not a regular file", or with "<path>: <reason>" and a FileFailure
  // (base/file.h, op "open") when it cannot be opened.
  static Result<RegularFile> Open(const std::string& path);

  RegularFile(RegularFile&& other) noexcept;
  RegularFile& operator=(RegularFile&& other) noexcept;
  RegularFile(const RegularFile&) = delete;
  RegularFile& operator=(const RegularFile&) = delete;
  ~RegularFile();

  int64_t size() const { return size_; }
  // Modification time in nanoseconds since the Unix epoch.
  int64_t mtime_ns() const { return mtime_ns_; }

  // The whole file from its start. Fails with "<path>: larger than <cap>
  // bytes" when it holds more (also when it grew past it since it was
  // opened), with "<path>: not read in time" when `deadline` passes before
  // the end (tested between chunks), and with "<path>: <reason>" when a
  // read fails. Blocks on the file system.
  Result<std::string> ReadAll(int64_t cap,
                              std::chrono::steady_clock::time_point deadline =
                                  std::chrono::steady_clock::time_point::max());

 private:
  RegularFile(int fd, std::string path, int64_t size, int64_t mtime_ns)
      : fd_(fd), path_(std::move(path)), size_(size), mtime_ns_(mtime_ns) {}

  int fd_ = -1;
  std::string path_;
  int64_t size_ = 0;
  int64_t mtime_ns_ = 0;
};

// RegularFile::Open and ReadAll in one.
Result<std::string> ReadRegularFile(
    const std::string& path, int64_t cap,
    std::chrono::steady_clock::time_point deadline =
        std::chrono::steady_clock::time_point::max());

}  // namespace kst
