// One-line texts of the command line: a new pick in `kst watch`, a session
// in `kst status` and `kst sessions`, the page `kst read` prints, and the
// message for a command given no pick id.
#pragma once

#include <string>
#include <string_view>

#include "js/value.h"

namespace kst::format {

// "kst_3 <button> "Save" · host" from a pick summary (id, tag, name,
// host); the name cut at 40 UTF-16 units.
std::string Describe(const js::Value& summary);

// A session's public view as "id  label (branch)  [color]", and its last
// prompt quoted on a second, indented line when it has one. A detached
// branch ("HEAD") is not shown.
std::string Session(const js::Value& session);

// The page for a reply of op read (id, createdAt, data, content): the data
// notice, the pick's heading and page lines, a blank line and its whole
// text. Reads the clock.
std::string Read(const js::Value& reply);

// The message for `command` given without a pick id, with an example
// command line. Reads the environment.
std::string NeedsID(std::string_view command);

}  // namespace kst::format
