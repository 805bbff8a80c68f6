#include "base/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

namespace kst {
namespace {

// How many temporary names a write tries before it gives up.
constexpr int kTempTries = 16;

// Symbolic links followed before a chain counts as a loop, as the kernel
// counts them.
constexpr int kMaxLinks = 40;

std::unexpected<Error> SystemFail(std::string_view what, std::string_view op,
                                  const std::string& path, int err) {
  return std::unexpected(
      Error(fmt::format("{} {}: {}", what, path, std::strerror(err)),
            std::make_shared<FileFailure>(std::string(op), err, path)));
}

// The path at the end of the symbolic links at `path`: `path` itself when
// it is no link, or names nothing yet (a dangling link's end is where the
// new file goes). A relative link is read from the folder it lies in.
Result<std::string> EndOfLinks(const std::string& path) {
  std::string at = path;
  for (int hops = 0; hops <= kMaxLinks; ++hops) {
    struct stat st;
    if (lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return at;
    char buf[PATH_MAX];
    const ssize_t n = readlink(at.c_str(), buf, sizeof buf);
    if (n < 0) return SystemFail("write", "readlink", at, errno);
    if (static_cast<size_t>(n) == sizeof buf) {
      return SystemFail("write", "readlink", at, ENAMETOOLONG);
    }
    std::string to(buf, static_cast<size_t>(n));
    if (!to.starts_with('/')) {
      const size_t slash = at.rfind('/');
      if (slash != std::string::npos) to = at.substr(0, slash + 1) + to;
    }
    at = std::move(to);
  }
  return SystemFail("write", "open", path, ELOOP);
}

// Folders nested deeper than this are not removed (our own trees are one
// or two levels deep).
constexpr int kMaxRemoveDepth = 64;

// The names in the open folder `fd`, without "." and "..". Takes `fd`
// over (-1: the error in errno).
Result<std::vector<std::string>> Names(int fd) {
  DIR* d = fd < 0 ? nullptr : fdopendir(fd);
  if (d == nullptr) {
    const int err = errno;
    if (fd >= 0) close(fd);
    return Fail(std::strerror(err));
  }
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = readdir(d)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int err = errno;
  closedir(d);
  if (err != 0) return Fail(std::strerror(err));
  return names;
}

// Removes `name` in the folder `parent` with all it holds, without
// following links; the first reason something stayed, or empty.
std::string RemoveAt(int parent, const std::string& name, int depth) {
  struct stat st;
  if (fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? "" : std::strerror(errno);
  }
  if (!S_ISDIR(st.st_mode)) {
    if (unlinkat(parent, name.c_str(), 0) == 0 || errno == ENOENT) return "";
    return std::strerror(errno);
  }
  if (depth >= kMaxRemoveDepth) return "folders nested too deeply";
  const int fd = openat(parent, name.c_str(),
                        O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::strerror(errno);
  Result<std::vector<std::string>> names = Names(fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!names) {
    close(fd);
    return names.error().message();
  }
  std::string first;
  for (const std::string& child : *names) {
    std::string why = RemoveAt(fd, child, depth + 1);
    if (first.empty()) first = std::move(why);
  }
  close(fd);
  if (unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT &&
      first.empty()) {
    first = std::strerror(errno);
  }
  return first;
}

// The pid of a temporary name <name>.<pid>.<n>.tmp; 0 when `file` is not
// one.
pid_t TemporaryPid(std::string_view file) {
  constexpr std::string_view kTmp = ".tmp";
  if (!file.ends_with(kTmp)) return 0;
  file.remove_suffix(kTmp.size());
  auto number = [&file]() -> std::optional<long long> {
    const size_t dot = file.rfind('.');
    if (dot == std::string_view::npos || dot + 1 == file.size()) {
      return std::nullopt;
    }
    long long n = 0;
    const char* first = file.data() + dot + 1;
    const char* last = file.data() + file.size();
    auto [ptr, ec] = std::from_chars(first, last, n);
    if (ec != std::errc() || ptr != last || *first == '-' || *first == '+') {
      return std::nullopt;
    }
    file = file.substr(0, dot);
    return n;
  };
  if (!number()) return 0;  // n
  const std::optional<long long> pid = number();
  if (!pid || *pid <= 0 || file.empty() ||
      *pid > std::numeric_limits<pid_t>::max()) {
    return 0;
  }
  return static_cast<pid_t>(*pid);
}

}  // namespace

Status RemoveBeneath(const std::string& dir, std::string_view relative) {
  auto fail = [&](const std::string& why) -> Status {
    return Failf("remove {}/{}: {}", dir, relative, why);
  };
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? Status() : fail(std::strerror(errno));
  std::vector<std::string> parts;
  for (size_t from = 0; from <= relative.size();) {
    size_t slash = relative.find('/', from);
    if (slash == std::string_view::npos) slash = relative.size();
    if (slash > from) parts.emplace_back(relative.substr(from, slash - from));
    from = slash + 1;
  }
  if (parts.empty()) {
    close(fd);
    return fail("nothing named");
  }
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    const int next = openat(fd, parts[i].c_str(),
                            O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int err = errno;
    close(fd);
    // Not there, or a link or a file in place of a folder: there is
    // nothing of ours to remove beyond it.
    if (next < 0) {
      return err == ENOENT || err == ELOOP || err == ENOTDIR
                 ? Status()
                 : fail(std::strerror(err));
    }
    fd = next;
  }
  std::string why = RemoveAt(fd, parts.back(), 0);
  close(fd);
  if (!why.empty()) return fail(why);
  return {};
}

int RemoveDeadTemporaries(const std::string& dir,
                          const std::function<bool(pid_t)>& ending) {
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  Result<std::vector<std::string>> names = Names(fcntl(fd, F_DUPFD_CLOEXEC, 0));
  int removed = 0;
  for (const std::string& name : names.value_or(std::vector<std::string>{})) {
    const pid_t pid = TemporaryPid(name);
    if (pid == 0 || pid == getpid()) continue;
    // EPERM: the process lives, as another user's.
    const bool gone = kill(pid, 0) != 0 && errno == ESRCH;
    if (!gone && !(ending && ending(pid))) continue;
    struct stat st;
    if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode)) {
      continue;
    }
    if (unlinkat(fd, name.c_str(), 0) == 0) ++removed;
  }
  close(fd);
  return removed;
}

FileStamp StampOf(const struct stat& st) {
#if defined(__APPLE__)
  const timespec& mtime = st.st_mtimespec;
  const timespec& ctime = st.st_ctimespec;
#else
  const timespec& mtime = st.st_mtim;
  const timespec& ctime = st.st_ctim;
#endif
  auto ns = [](const timespec& t) {
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
  };
  return FileStamp{static_cast<uint64_t>(st.st_dev),
                   static_cast<uint64_t>(st.st_ino),
                   static_cast<int64_t>(st.st_size), ns(mtime), ns(ctime)};
}

std::optional<FileStamp> StampOf(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return std::nullopt;
  return StampOf(st);
}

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
  return WriteFileAtomic(path, contents, AtomicWrite{.mode = mode});
}

Status WriteFileAtomic(const std::string& path, std::string_view contents,
                       const AtomicWrite& how) {
  static std::atomic<unsigned> counter = 0;
  std::string target = path;
  if (how.through_links) {
    Result<std::string> end = EndOfLinks(path);
    if (!end) return std::unexpected(std::move(end.error()));
    target = std::move(*end);
  }
  struct stat old;
  const bool keep =
      how.keep_mode && lstat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode);
  // The temporary file is always a new one of our own: a link planted at
  // its name is not followed, and a file left there (a crashed process
  // whose pid came round again) is not written into; the next name is
  // tried instead.
  std::string tmp;
  int fd = -1;
  for (int tries = 0; fd < 0 && tries < kTempTries; ++tries) {
    tmp = fmt::format("{}.{}.{}.tmp", target, getpid(), counter.fetch_add(1));
    fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
              how.mode);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return SystemFail("write", "open", target, errno);
  auto fail = [&](std::string_view what, std::string_view op, int err) {
    unlink(tmp.c_str());
    return SystemFail(what, op, target, err);
  };
  auto fail_open = [&](std::string_view op) {
    const int err = errno;
    close(fd);
    return fail("write", op, err);
  };
  if (keep) {
    // Owner first: changing it clears the set-id bits the mode may hold.
    // Only a privileged installer can give a file away; for anyone else
    // the file is theirs already.
    if (old.st_uid != geteuid() || old.st_gid != getegid()) {
      (void)fchown(fd, old.st_uid, old.st_gid);
    }
    if (fchmod(fd, old.st_mode & 07777) != 0) return fail_open("chmod");
  } else if (how.exact_mode && fchmod(fd, how.mode) != 0) {
    return fail_open("chmod");
  }
  while (!contents.empty()) {
    const ssize_t n = write(fd, contents.data(), contents.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail_open("write");
    contents.remove_prefix(static_cast<size_t>(n));
  }
  if (how.durable && fsync(fd) != 0) return fail_open("write");
  if (close(fd) != 0) return fail("write", "write", errno);
  if (how.exclusive) {
    int rc;
    do {
      rc = link(tmp.c_str(), target.c_str());
    } while (rc != 0 && errno == EINTR);
    const int err = errno;
    unlink(tmp.c_str());
    if (rc != 0) return SystemFail("link", "link", target, err);
    return {};
  }
  if (rename(tmp.c_str(), target.c_str()) != 0) {
    return fail("rename", "rename", errno);
  }
  return {};
}

}  // namespace kst
