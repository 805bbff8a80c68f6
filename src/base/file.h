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

}  // namespace kst
