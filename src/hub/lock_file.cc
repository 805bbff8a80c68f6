#include "hub/lock_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <re2/re2.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>

#include "base/file.h"
#include "js/strings.h"
#include "js/value.h"
#include "proc/process.h"
#include "proc/run.h"

namespace kst::hub {
namespace {

Lock Failed(std::string_view what, const std::string& path, int err) {
  return {LockOutcome::kFailed, -1,
          Error(fmt::format("{} {}: {}", what, path, std::strerror(err)))};
}

// The whole file read from `fd`.
std::string ReadAll(int fd) {
  std::string text;
  char buf[256];
  for (off_t at = 0;;) {
    const ssize_t n = pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return text;
    text.append(buf, static_cast<size_t>(n));
    at += n;
  }
}

// The decimal number the text holds, trimmed; 0 when it holds none.
long long ParsePid(std::string_view text) {
  const std::string trimmed = js::Trim(text);
  long long pid = 0;
  auto [end, ec] =
      std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), pid);
  if (ec != std::errc() || end != trimmed.data() + trimmed.size()) return 0;
  return pid;
}

// Whether the open file `fd` is still the one at `path` (nobody removed or
// replaced it between our open and our lock).
bool StillAt(int fd, const std::string& path) {
  struct stat open_st, path_st;
  if (fstat(fd, &open_st) != 0 || stat(path.c_str(), &path_st) != 0) {
    return false;
  }
  return open_st.st_dev == path_st.st_dev && open_st.st_ino == path_st.st_ino;
}

}  // namespace

Lock TakeLock(const std::string& path, long long pid) {
  // A retry is needed only when the file went away under us; a few are
  // plenty.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const int fd =
        open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return Failed("create", path, errno);
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int err = errno;
      close(fd);
      if (err == EWOULDBLOCK) return {LockOutcome::kHeld, -1, {}};
      return Failed("lock", path, err);
    }
    if (!StillAt(fd, path)) {
      close(fd);
      continue;
    }
    const long long owner = ParsePid(ReadAll(fd));
    if (owner != 0 && owner != pid && proc::IsAlive(owner) && IsHub(owner)) {
      close(fd);
      return {LockOutcome::kHeld, -1, {}};
    }
    const std::string text = std::to_string(pid);
    if (ftruncate(fd, 0) != 0 || pwrite(fd, text.data(), text.size(), 0) !=
                                     static_cast<ssize_t>(text.size())) {
      const int err = errno;
      close(fd);
      return Failed("write", path, err);
    }
    return {LockOutcome::kTaken, fd, {}};
  }
  return {LockOutcome::kHeld, -1, {}};
}

Lock TakeLockWaiting(const std::string& path, long long pid,
                     std::chrono::milliseconds limit,
                     const task::After& after) {
  // The limit is counted in the pauses waited, so that a test driving the
  // timers reaches it without waiting.
  std::chrono::milliseconds waited{0};
  for (;;) {
    Lock lock = TakeLock(path, pid);
    if (lock.outcome != LockOutcome::kHeld || waited >= limit) return lock;
    // The holder is the process the file names.
    const long long holder = ParsePid(ReadFile(path).value_or(""));
    if (holder == 0 || !proc::IsEnding(holder)) return lock;
    task::WaitOut(after, kLockRetry);
    waited += kLockRetry;
  }
}

void ReleaseLock(const std::string& path, long long pid) {
  Result<std::string> text = ReadFile(path);
  if (text && *text == std::to_string(pid)) unlink(path.c_str());
}

bool IsHub(long long pid) {
  static const RE2 pattern(R"( hub\b)");
  const std::string command =
      proc::Run("", "ps", {"-p", std::to_string(pid), "-o", "command="});
  return RE2::PartialMatch(command, pattern);
}

}  // namespace kst::hub
