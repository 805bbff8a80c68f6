// One-line texts of the command line: a new pick in `kst watch`, a session
// in `kst status` and `kst sessions`, the page `kst read` prints, and the
// message for a command given no pick id.
#pragma once

#include <string>
#include <string_view>

#include "format/pieces.h"
#include "js/value.h"

namespace kst::format {

// "kst_3 <button> "Save" · host" from a pick summary (id, tag, name,
// host); the name cut at 40 UTF-16 units.
std::string Describe(const js::Value& summary);

// A session's public view as "id  label (branch)  [color]", and its last
// prompt quoted on a second, indented line when it has one. A detached
// branch ("HEAD") is not shown. Each line as it is made: what a label or
// a prompt holds may still break it.
Lines Session(const js::Value& session);

// The page for a reply of op read (id, createdAt, data, content): the
// lines of its head (the data notice, the pick's heading and page lines),
// and its whole text, shown after a blank line. The head's lines are as
// they are made: what a name or a title holds may still break them.
struct ReadPage {
  Lines head;
  std::string text;
};
// Reads the clock.
ReadPage Read(const js::Value& reply);

// The message for `command` given without a pick id, with an example
// command line. Reads the environment.
std::string NeedsID(std::string_view command);

// Why `kst watch` does not follow the program `name` (pid `pid`) that it
// was run for: it belongs to another user, as the program above a shell
// under su is root's, and this user may not even signal it.
std::string AnotherUsersProgram(std::string_view name, long long pid);

}  // namespace kst::format
