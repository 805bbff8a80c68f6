#include "integrations/lib/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace kst::integrations::lib {
namespace {

constexpr size_t kChunk = size_t{1} << 20;

}  // namespace

std::optional<RegularFile> RegularFile::Open(const std::string& path) {
  if (path.empty()) return std::nullopt;
  // Non-blocking: opening a FIFO for reading would otherwise wait for a
  // writer. It changes nothing for the regular files that are read.
  const int fd =
      open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return std::nullopt;
  }
#if defined(__APPLE__)
  const auto& mtime = st.st_mtimespec;
#else
  const auto& mtime = st.st_mtim;
#endif
  return RegularFile(fd, static_cast<int64_t>(st.st_size),
                     int64_t{mtime.tv_sec} * 1000000000 + mtime.tv_nsec);
}

RegularFile::RegularFile(RegularFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      size_(other.size_),
      mtime_ns_(other.mtime_ns_) {}

RegularFile& RegularFile::operator=(RegularFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
    mtime_ns_ = other.mtime_ns_;
  }
  return *this;
}

RegularFile::~RegularFile() {
  if (fd_ >= 0) close(fd_);
}

std::optional<std::string> RegularFile::ReadAll(
    int64_t cap, std::chrono::steady_clock::time_point deadline) {
  if (fd_ < 0 || size_ > cap) return std::nullopt;
  std::string out;
  out.reserve(static_cast<size_t>(size_));
  std::string chunk(kChunk, '\0');
  off_t at = 0;
  while (true) {
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    const ssize_t n = pread(fd_, chunk.data(), chunk.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    if (static_cast<int64_t>(out.size()) + n > cap) return std::nullopt;
    out.append(chunk.data(), static_cast<size_t>(n));
    at += n;
  }
}

std::optional<std::string> ReadRegularFile(
    const std::string& path, int64_t cap,
    std::chrono::steady_clock::time_point deadline) {
  std::optional<RegularFile> f = RegularFile::Open(path);
  if (!f) return std::nullopt;
  return f->ReadAll(cap, deadline);
}

}  // namespace kst::integrations::lib
