/*
 * Opens a path once, judges the open descriptor rather than the name, and reads the content in
 * chunks under a byte cap and a deadline. Open hands the descriptor to a RegularFile, its single
 * owner: a move leaves -1 behind, and the destructor closes what is still held. ReadAll keeps its
 * own offset, so each call starts again at the beginning.
 */
#include "base/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "base/file.h"

namespace kst {
namespace {

constexpr size_t kChunk = size_t{1} << 20;

}  // namespace

Result<RegularFile> RegularFile::Open(const std::string& path) {
  // Non-blocking: opening a FIFO for reading would otherwise wait for a
  // writer. It changes nothing for the regular files that are read.
  const int fd =
      open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    // Saved first, since building the message may change errno.
    const int err = errno;
    return Fail(Error(fmt::format("{}: {}", path, std::strerror(err)),
                      std::make_shared<const FileFailure>("open", err, path)));
  }
  struct stat st;
  // fstat asks about the file already opened, so renaming the path in between cannot change the
  // answer.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return Failf("{}: not a regular file", path);
  }
#if defined(__APPLE__)
  const auto& mtime = st.st_mtimespec;
#else
  const auto& mtime = st.st_mtim;
#endif
  return RegularFile(fd, path, static_cast<int64_t>(st.st_size),
                     int64_t{mtime.tv_sec} * 1000000000 + mtime.tv_nsec);
}

RegularFile::RegularFile(RegularFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      size_(other.size_),
      mtime_ns_(other.mtime_ns_) {}

RegularFile& RegularFile::operator=(RegularFile&& other) noexcept {
  // Without this test a self-move would close the descriptor it has to keep.
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    size_ = other.size_;
    mtime_ns_ = other.mtime_ns_;
  }
  return *this;
}

RegularFile::~RegularFile() {
  if (fd_ >= 0) close(fd_);
}

Result<std::string> RegularFile::ReadAll(
    int64_t cap, std::chrono::steady_clock::time_point deadline) {
  auto too_large = [&] {
    return Failf("{}: larger than {} bytes", path_, cap);
  };
  if (fd_ < 0) return Failf("{}: not open", path_);
  // Refuses by the size seen at opening, before any memory is reserved for it.
  if (size_ > cap) return too_large();
  std::string out;
  out.reserve(static_cast<size_t>(size_));
  std::string chunk(kChunk, '\0');
  off_t at = 0;
  while (true) {
    // Runs before the first read too, so a deadline already past fails even an empty file.
    if (std::chrono::steady_clock::now() > deadline) {
      return Failf("{}: not read in time", path_);
    }
    const ssize_t n = pread(fd_, chunk.data(), chunk.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Failf("{}: {}", path_, std::strerror(errno));
    if (n == 0) return out;
    // Tested before appending, so `out` never exceeds the cap: with cap 5 and a file since grown
    // to 10 bytes, a chunk of 10 is refused.
    if (static_cast<int64_t>(out.size()) + n > cap) return too_large();
    out.append(chunk.data(), static_cast<size_t>(n));
    at += n;
  }
}

Result<std::string> ReadRegularFile(
    const std::string& path, int64_t cap,
    std::chrono::steady_clock::time_point deadline) {
  Result<RegularFile> f = RegularFile::Open(path);
  if (!f) return std::unexpected(std::move(f.error()));
  return f->ReadAll(cap, deadline);
}

}  // namespace kst
