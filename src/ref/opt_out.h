// The counting opt-out: the user can switch the counting of installs and
// first use off for good, with KESTRINE_NO_COUNTS on any run or with
// `kst install --no-ref`. The marker file `no-counts` in the home
// directory remembers it; only the user removes it.
#pragma once

#include <string>

namespace kst::ref {

// Home/no-counts: empty, mode 0600; while it exists counting is off.
std::string NoCountsFile();

// Whether KESTRINE_NO_COUNTS, trimmed, is "1", "true", "yes" or "on",
// without regard to case.
bool EnvCountsOff();

// EnvCountsOff(), or the marker exists.
bool CountsOff();

// Makes the opt-out permanent: creates the home directory (0700) and the
// empty marker (0600) in it, and deletes the attribution file. Touches
// nothing that is already so (a marker there, no attribution file), and
// keeps whatever is at the marker's path. Failures are not reported: a
// marker that could not be written leaves counting on for runs without
// the variable.
void OptOut();

// The marker's path for messages, the user's home directory written "~".
std::string NoCountsShown();

}  // namespace kst::ref
