// Handlers of the rows that other programs start (hub, native host, agent
// hook, stop) and of help and --version.
#pragma once

#include "base/error.h"
#include "cli/opts.h"

namespace kst::cli {

// Prints the help text and a line feed on standard output.
Status HelpCmd(const Opts& o);
// Prints the program's version and a line feed on standard output.
Status VersionCmd(const Opts& o);
// The agent hook: with --start it registers the agent's session, else it
// is the prompt hook of the agent named after --format ("claude" when
// none is). Never returns: the process ends with status 0, printing
// nothing on a failure, since the agent that runs it must never see an
// error.
Status HookCmd(const Opts& o);
// The browser's native-messaging host. Never returns: the process ends
// with status 0 when the extension's input ends.
Status NativeCmd(const Opts& o);
// The uplink over standard input and output (run over ssh by the hub of
// the machine with the browser). The process ends with status 0 when the
// link ends.
Status UplinkCmd(const Opts& o);
// The hub daemon.
Status HubCmd(const Opts& o);
// Asks the hub to quit (starting one first when none runs, which then
// quits too). Prints nothing.
Status StopCmd(const Opts& o);

}  // namespace kst::cli
