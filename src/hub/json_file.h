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

// Replaces the file at `path` whole with `text`, mode 0600
// (WriteFileAtomic): a reader sees the old file or the new one, never a
// part. Returns the write's or the rename's error.
Status WriteText(const std::string& path, std::string_view text);

// WriteText of the compact JSON of `v`.
Status WriteJSON(const std::string& path, const js::Value& v);

}  // namespace kst::hub
