/*
 * Provides the installer's file operations and reports failures as values worded the way Node
 * words them. Text is read whole and written through WriteFileAtomic, and the JSON functions are
 * built on those two steps. WriteText and ReplaceFile differ in the options they pass: only
 * WriteText sets through_links and keep_mode.
 */
#include "install/fs.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/file.h"
#include "base/percent.h"
#include "js/json.h"
#include "paths/paths.h"

namespace kst::install {
namespace {

// The code and description of an error number, as Node writes them.
std::string CodeText(int err) {
  switch (err) {
    case ENOENT:
      return "ENOENT: no such file or directory";
    case EACCES:
      return "EACCES: permission denied";
    case EEXIST:
      return "EEXIST: file already exists";
    case ENOTDIR:
      return "ENOTDIR: not a directory";
    case EPERM:
      return "EPERM: operation not permitted";
    default:
      break;
  }
  // Covers the numbers not listed above: EISDIR gives "EISDIR: is a directory". The name is null
  // for a number the C library does not know.
  const char* name = strerrorname_np(err);
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(text[0]));
  return fmt::format("{}: {}", name != nullptr ? name : "E?", text);
}

// A failed whole-file write told as the step that failed.
Status NodeStyle(Status written) {
  if (written) return written;
  // Only an error that carries a FileFailure has the number, step and path needed for rewording;
  // another error is passed on as it is.
  if (const auto* f = written.error().Find<FileFailure>()) {
    return std::unexpected(FsError(f->err, f->op, f->path));
  }
  return written;
}

}  // namespace

Error FsError(int err, std::string_view op, std::string_view path) {
  return Error(fmt::format("{}, {} '{}'", CodeText(err), op, path));
}

Error LinkError(int err, std::string_view target, std::string_view link) {
  return Error(
      fmt::format("{}, symlink '{}' -> '{}'", CodeText(err), target, link));
}

Status MakeDirs(const std::string& dir, mode_t mode) {
  std::string path;
  size_t pos = 0;
  while (pos != std::string::npos) {
    // Searching from pos + 1 skips a leading slash and then takes one more component each time:
    // "/a/b" makes "/a", then "/a/b".
    pos = dir.find('/', pos + 1);
    path = dir.substr(0, pos);
    if (path.empty()) continue;
    if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
      return std::unexpected(FsError(errno, "mkdir", path));
    }
  }
  // mkdir reports EEXIST for a plain file too, so only this check tells that the path really is a
  // folder. An empty `dir` also fails here.
  if (!IsDir(dir)) return std::unexpected(FsError(ENOTDIR, "mkdir", dir));
  return {};
}

Result<std::string> ReadText(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(FsError(errno, "open", path));
  std::string text;
  char buf[65536];
  while (true) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may change errno.
      const int err = errno;
      close(fd);
      return std::unexpected(FsError(err, "read", path));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return text;
}

Status WriteText(const std::string& path, std::string_view text,
                 mode_t new_mode) {
  return NodeStyle(WriteFileAtomic(path, text,
                                   AtomicWrite{.mode = new_mode,
                                               .exact_mode = true,
                                               .through_links = true,
                                               .keep_mode = true}));
}

Status ReplaceFile(const std::string& path, std::string_view text,
                   mode_t mode) {
  // Exactly: the file-creation mask may take bits the file must have (a
  // script the browser runs).
  return NodeStyle(WriteFileAtomic(
      path, text, AtomicWrite{.mode = mode, .exact_mode = true}));
}

// Splits the cleaned path into a folder and the name to remove in it: "/a/b" gives "/a" and "b",
// "/a" gives "/" and "a", and a bare "a" is looked up in ".".
Status RemoveAll(const std::string& path) {
  const std::string clean = paths::Clean(path);
  const size_t slash = clean.rfind('/');
  if (slash == std::string::npos) return RemoveBeneath(".", clean);
  return RemoveBeneath(slash == 0 ? "/" : clean.substr(0, slash),
                       clean.substr(slash + 1));
}

Status RemoveFile(const std::string& path) {
  if (unlink(path.c_str()) != 0) {
    return std::unexpected(FsError(errno, "unlink", path));
  }
  return {};
}

// lstat does not follow a link, so a link whose target is gone still exists here, whereas IsDir
// looks at the target.
bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

bool IsDir(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsLink(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Empty when the path cannot be resolved, for instance because it does not exist. The buffer comes
// from realpath and must be freed here.
std::string Realpath(std::string_view path) {
  if (path.empty()) return {};
  char* real = realpath(std::string(path).c_str(), nullptr);
  if (real == nullptr) return {};
  std::string out = real;
  free(real);
  return out;
}

// Works on the text of the path and resolves no links. If the current folder cannot be found, the
// result stays relative.
std::string Absolute(std::string_view path) {
  if (path.starts_with('/')) return paths::Clean(path);
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof cwd) == nullptr) return paths::Clean(path);
  return paths::Join({cwd, path});
}

std::string FileURL(std::string_view path) {
  // Printable ASCII stands as it is but for the characters that would end
  // or change the path: \"#<>?`{}%\ and the space.
  return "file://" + PercentEncode(Absolute(path), "!$&'()*+,-./:;=@[]^_|~");
}

// Undefined stands for a file that could not be read or parsed, an empty object for an empty file.
// Callers must keep the two apart: writing a fresh document after undefined would overwrite
// contents that merely failed to parse.
js::Value ReadJSON(const std::string& path) {
  Result<std::string> text = ReadText(path);
  if (!text) return js::undefined;
  if (text->empty()) return js::NewObject();
  Result<js::Value> parsed = js::Parse(*text);
  if (!parsed) return js::undefined;
  return std::move(*parsed);
}

Status WriteJSON(const std::string& path, const js::Value& value) {
  return WriteText(path, js::Stringify(value, "  ") + "\n");
}

}  // namespace kst::install
