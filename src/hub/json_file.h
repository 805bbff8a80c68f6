// The hub's JSON state files in the home directory (settings, saves,
// machines): read whole, replaced whole.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "js/value.h"

namespace kst::hub {

// The parsed content of the file at `path`; undefined when it is missing,
// unreadable or not JSON. Never fails.
js::Value ReadJSON(const std::string& path);

// Writes `text` to "<path>.<pid>.tmp" (mode 0600), flushes it to disk and
// renames it over `path`, so a reader sees the old file or the new one,
// never a part. Returns the write's error, else the rename's; a failed
// rename leaves the temporary file.
Status WriteText(const std::string& path, std::string_view text);

// WriteText of the compact JSON of `v`.
Status WriteJSON(const std::string& path, const js::Value& v);

}  // namespace kst::hub
