// The relay's files in the home directory (device.json, links.json): JSON
// that people read, indented by two spaces, without a final newline.
#pragma once

#include <string>

#include "base/error.h"
#include "js/value.h"

namespace kst::relay {

// The parsed content of the file at `path`; undefined when it is missing,
// unreadable or not JSON. Never fails. Blocks on the file system.
js::Value ReadJSON(const std::string& path);

// Replaces the file at `path` whole with `v` as two-space JSON and no final
// newline, mode 0600, making its folder (mode 0700) when missing. A reader
// sees the old file or the new one, never a part: a torn write would make
// a new identity or forget every trust decision. Blocks on the file
// system.
Status WriteJSON(const std::string& path, const js::Value& v);

// Makes `dir` and its missing parents, each mode 0700 (less the
// file-creation mask); existing folders are left alone.
void MakeDirs(const std::string& dir);

}  // namespace kst::relay
