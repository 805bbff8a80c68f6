// Handlers of the installer's rows: install, uninstall, install-host and
// agents.
#pragma once

#include "base/error.h"
#include "cli/opts.h"

namespace kst::cli {

// Registers the native host and connects the agents asked for; fails
// plainly, installing nothing, when asked for an integration that is gone.
Status InstallCmd(const Opts& o);
// Takes the native host and the installer's agent files away.
Status UninstallCmd(const Opts& o);
// Registers the native host and prints {"written": [<manifest paths>]}.
Status InstallHostCmd(const Opts& o);
// Prints the agents' state, or connects them (--connect [--except a,b]),
// or switches one off or on (--off <agent>, --on <agent>), as one line of
// JSON. Fails silently when a switch-off failed (the JSON says why).
Status AgentsCmd(const Opts& o);

}  // namespace kst::cli
