// Reading and replacing whole files. Descriptors are opened close-on-exec, so a
// child started meanwhile by another thread never inherits them.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace kst {

// The whole content of `path`. Fails with "<path>: <reason>". Blocks on
// the file system.
Result<std::string> ReadFile(const std::string& path);

// What tells one version of a file from another without reading it: the
// file it is (a replacement by rename is another), its size and its times
// of change.
struct FileStamp {
  uint64_t dev = 0;
  uint64_t ino = 0;
  int64_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

// The stamp of the file at `path` (followed through links); none when it
// cannot be examined. Blocks on the file system.
std::optional<FileStamp> StampOf(const std::string& path);
// The stamp of a file stat() has examined.
FileStamp StampOf(const struct stat& st);

// How WriteFileAtomic treats the new file and what it replaces.
struct AtomicWrite {
  // The mode of a new file: less the file-creation mask, or exactly.
  mode_t mode = 0600;
  bool exact_mode = false;
  // For a user's file, which may be a link into a dotfiles folder: a
  // symbolic link at `path` (a chain of them, up to 40) is followed and
  // the file at its end is replaced, its temporary beside it, so the link
  // stays a link. Without this the link itself is replaced.
  bool through_links = false;
  // An existing file keeps its mode exactly, and its owner and group
  // where the process may set them; `mode` is then for a new file only.
  bool keep_mode = false;
  // The new file is flushed to disk before the rename, so that it outlives
  // a crash of the machine. A file that matters only while the process
  // that wrote it runs (a pick's screenshot) skips that wait: the rename
  // alone still shows readers the old content or the new.
  bool durable = true;
  // Creates the file only when nothing is at `path` yet: the finished
  // temporary is linked to `path` instead of renamed over it, so of
  // several writers racing for a new file exactly one wins, and a reader
  // still never sees part of it. When something is there already nothing
  // changes and the call fails with a FileFailure of "link" and EEXIST.
  bool exclusive = false;
};

// What a failed WriteFileAtomic was doing ("readlink" of a link it
// followed, "open" or "chmod" of the temporary file, "write", "rename"),
// the system error number, and the path of the file it was replacing (the
// end of the links when it followed them; "link" for an exclusive write).
struct FileFailure : ErrorDetail {
  FileFailure(std::string op, int err, std::string path)
      : op(std::move(op)), err(err), path(std::move(path)) {}
  std::string op;
  int err;
  std::string path;
};

// Replaces the file at `path` whole: writes `contents` to a new temporary
// file beside it, `path`.<pid>.<n>.tmp (created exclusively, never through
// a link; mode `mode` less the file-creation mask), flushes it to disk (when
// `durable`) and
// renames it over `path`, so a reader sees the old content or the new,
// never a part, and a write that fails halfway (a full disk) leaves the
// old file whole. On failure the temporary file is removed and `path` is
// left as it was; the error is "write <path>: <reason>" or "rename
// <path>: <reason>", with a FileFailure. Thread-safe (each call has a
// temporary name of its own). Blocks on the file system.
Status WriteFileAtomic(const std::string& path, std::string_view contents,
                       mode_t mode = 0600);
// The same, as `how` says.
Status WriteFileAtomic(const std::string& path, std::string_view contents,
                       const AtomicWrite& how);

// Removes `relative` (slash-separated, below the folder `dir`) with all it
// holds, never following a symbolic link: a link found at `relative` is
// removed itself, and where a link (or anything but a folder) stands in
// place of a folder on the way there, nothing beyond it is touched. A
// `relative` that is not there is no failure. Fails with "remove
// <dir>/<relative>: <reason>" for what could not be removed (the rest is
// removed all the same). Blocks on the file system.
Status RemoveBeneath(const std::string& dir, std::string_view relative);

// Removes the temporary files that WriteFileAtomic left in `dir` (not
// below it) when its process died before it could: regular files named
// <name>.<pid>.<n>.tmp whose process no longer lives, or is one that
// `ending` (when given) says is on its way out, such as a killed writer
// whose parent has not collected it yet. Those of live processes (this
// one included) are theirs. Returns how many it removed. Blocks on the
// file system, and on `ending`.
int RemoveDeadTemporaries(const std::string& dir,
                          const std::function<bool(pid_t)>& ending = {});

}  // namespace kst
