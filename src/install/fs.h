// The installer's file-system steps. Their failures read as the user of a
// Node-based tool would know them, "EACCES: permission denied, open
// '<path>'": the code, its description, the operation and the path.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "js/value.h"

namespace kst::install {

// The failure of operation `op` on `path` with the system error `err`.
Error FsError(int err, std::string_view op, std::string_view path);
// The failure of making the symbolic link `link` to `target`; an existing
// `link` reads "EEXIST: file already exists, symlink '<target>' ->
// '<link>'".
Error LinkError(int err, std::string_view target, std::string_view link);

// Creates `dir` and each missing parent with `mode` (less the
// file-creation mask). Fails as `mkdir` of the first one that cannot be
// made, or ENOTDIR when `dir` is there but is no folder.
Status MakeDirs(const std::string& dir, mode_t mode = 0755);

// The whole text of `path`; fails as `open` or `read`.
Result<std::string> ReadText(const std::string& path);
// Replaces the user's file at `path` whole (a temporary file beside it,
// then a rename), so a write that fails halfway leaves the old file as it
// was. A symbolic link at `path` is followed and the file it leads to is
// replaced, so a user's linked dotfile stays linked. A new file gets
// `new_mode` exactly; an existing one keeps its mode (and its owner, where
// the installer may set it). Fails as the step that failed, named as
// FileFailure names it (`open` of the temporary file, `write`, `rename`...).
Status WriteText(const std::string& path, std::string_view text,
                 mode_t new_mode = 0644);
// Replaces the file at `path` whole (a temporary file beside it, then a
// rename) with `text`, mode exactly `mode`: for the files that are ours,
// backups included. Whatever stood at `path`, a link included, is
// replaced itself, never written through.
Status ReplaceFile(const std::string& path, std::string_view text, mode_t mode);
// Removes `path` and, when it is a folder, all it holds, never following
// a symbolic link (a link is removed itself). A missing path is no failure.
Status RemoveAll(const std::string& path);
// Removes the file or link at `path`; fails as `unlink`, ENOENT included.
Status RemoveFile(const std::string& path);

// Whether something (a link included, even a dangling one) is at `path`.
bool Exists(const std::string& path);
// Whether `path` names a folder (following links).
bool IsDir(const std::string& path);
// Whether `path` itself is a symbolic link.
bool IsLink(const std::string& path);

// The absolute form of `path` with every symbolic link resolved; empty for
// an empty path or one that cannot be resolved (a missing one, say).
std::string Realpath(std::string_view path);
// `path` made absolute against the working directory, lexically.
std::string Absolute(std::string_view path);

// A file:// URL for `path` made absolute: printable ASCII stays, except
// the blank, `"#<>?`{}%\` and every other byte, which are written as "%"
// and two upper-case hexadecimal digits.
std::string FileURL(std::string_view path);

// An agent's JSON file: absent (undefined) when it cannot be read or does
// not parse; a new empty object for an empty file.
js::Value ReadJSON(const std::string& path);
// The value as two-space JSON and a line feed, written as WriteText does.
Status WriteJSON(const std::string& path, const js::Value& value);

}  // namespace kst::install
