#include "base/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace kst {
namespace {

// How many temporary names a write tries before it gives up.
constexpr int kTempTries = 16;

std::unexpected<Error> SystemFail(std::string_view what,
                                  const std::string& path, int err) {
  return Failf("{} {}: {}", what, path, std::strerror(err));
}

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Failf("{}: {}", path, std::strerror(errno));
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      int saved = errno;
      close(fd);
      return Failf("{}: {}", path, std::strerror(saved));
    }
  }
  close(fd);
  return out;
}

Status WriteFileAtomic(const std::string& path, std::string_view contents,
                       mode_t mode) {
  static std::atomic<unsigned> counter = 0;
  // The temporary file is always a new one of our own: a link planted at
  // its name is not followed, and a file left there (a crashed process
  // whose pid came round again) is not written into; the next name is
  // tried instead.
  std::string tmp;
  int fd = -1;
  for (int tries = 0; fd < 0 && tries < kTempTries; ++tries) {
    tmp = fmt::format("{}.{}.{}.tmp", path, getpid(), counter.fetch_add(1));
    fd = open(tmp.c_str(),
              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return SystemFail("write", path, errno);
  auto fail = [&](std::string_view what, int err) {
    unlink(tmp.c_str());
    return SystemFail(what, path, err);
  };
  while (!contents.empty()) {
    const ssize_t n = write(fd, contents.data(), contents.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      close(fd);
      return fail("write", err);
    }
    contents.remove_prefix(static_cast<size_t>(n));
  }
  if (fsync(fd) != 0) {
    const int err = errno;
    close(fd);
    return fail("write", err);
  }
  if (close(fd) != 0) return fail("write", errno);
  if (rename(tmp.c_str(), path.c_str()) != 0) return fail("rename", errno);
  return {};
}

}  // namespace kst
