// The commands an agent (or a user in a terminal) runs against its own
// agent session: each is one hub request through WithHub, naming the
// session by the agent process it runs under (proc::AnchorPid), except
// `sessions`, which lists them all. Output goes to standard output.
#pragma once

#include "base/error.h"
#include "cli/opts.h"

namespace kst::cli {

// kst open <url>: "opened tab N". Without a url it fails with its usage
// before any hub contact.
Status OpenCmd(const Opts& o);
// kst tabs: one line per tab assigned to the session, "id\turl\ttitle".
Status TabsCmd(const Opts& o);
// kst read <pick-id> [--json]: what the pick says, or the hub's whole
// reply as indented JSON. Without an id it fails with the plain "needs a
// pick id" message before any hub contact.
Status ReadCmd(const Opts& o);
// kst sessions: one line per agent session the hub knows.
Status SessionsCmd(const Opts& o);
// kst take --ids a,b [--json]: the named picks as prompt context, the
// prompt read from standard input unless that is a terminal. Blocks until
// that input ends.
Status TakeCmd(const Opts& o);
// kst prompt [text]: records the session's latest prompt, read from
// standard input instead of the words unless that is a terminal.
Status PromptCmd(const Opts& o);

}  // namespace kst::cli
