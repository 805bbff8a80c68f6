// Reading and replacing whole files. Descriptors are opened close-on-exec, so a child
// started meanwhile by another thread never inherits them.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace kst {

// The whole content of `path`. Fails with "<path>: <reason>". Blocks on
// the file system.
Result<std::string> ReadFile(const std::string& path);

// Replaces the file at `path` whole: writes `contents` to a new temporary
// file beside it, `path`.<pid>.<n>.tmp (created exclusively, never through
// a link; mode `mode` less the file-creation mask), flushes it to disk and
// renames it over `path`, so a reader sees the old content or the new,
// never a part. On failure the temporary file is removed and `path` is
// left as it was; the error is "write <path>: <reason>" or "rename
// <path>: <reason>". Thread-safe (each call has a temporary name of its own).
// Blocks on the file system.
Status WriteFileAtomic(const std::string& path, std::string_view contents,
                       mode_t mode = 0600);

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
// <name>.<pid>.<n>.tmp whose process no longer lives. Those of live
// processes (this one included) are theirs. Returns how many it removed.
// Blocks on the file system.
int RemoveDeadTemporaries(const std::string& dir);

}  // namespace kst
