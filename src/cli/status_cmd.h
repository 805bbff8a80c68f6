// kst status: what the hub holds right now, in a few lines.
#pragma once

#include <string>

#include "base/error.h"
#include "cli/opts.h"
#include "format/pieces.h"
#include "js/value.h"

namespace kst::cli {

// The lines for a reply of the hub op status, as they are made (what a
// host or a label holds may still break them; PrintLines shows such
// breaks): the hub's pid with the counts of browsers, sessions and picks; each
// browser; each linked machine; the relay's state and the machines asking
// to link; each session. A member of an unexpected shape prints what it
// can (an array that is not one counts 0, a missing value reads
// "undefined").
format::Lines StatusLines(const js::Value& reply);

// Asks the hub (starting it when none runs) and prints StatusLines. Words
// after the command are ignored.
Status StatusCmd(const Opts& o);

}  // namespace kst::cli
