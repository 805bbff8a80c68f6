// kst share and kst fetch: publishing an element's snapshot as a link that
// people and agents can open, and reading such a link back the way an
// agent wants it. Results go to standard output, the summary and warnings
// to standard error.
#pragma once

#include "base/error.h"
#include "cli/opts.h"

namespace kst::cli {

// kst share [pick-id] [--selector <css> [--tab <id>]] [--expires
// 1d|7d|30d|never] [--server <url>] [--json] [--no-motion]: asks the hub
// for a fresh snapshot (with motion unless --no-motion), publishes it on
// the share server, records the link in the hub's saved shares
// (share_saved; a failure there is not reported), and prints "view:" and
// "agent:" lines after the asset summary on standard error, or the whole
// publish reply with --json. Signed out, or with another lifetime, it
// fails before any hub contact. Blocks for the snapshot and the publish.
Status ShareCmd(const Opts& o);

// kst fetch <link> [--json | --html] [--server <url>]: the link as
// markdown, as its JSON indented by two spaces, or as its HTML (--html
// wins over --json), on standard output. A pipe or a file gets what the
// link's host sent byte for byte; a terminal gets its control characters
// as visible escapes (ForTerminal), the error message too. Never contacts
// the hub and needs no sign-in. Blocks up to 20 s.
Status FetchCmd(const Opts& o);

}  // namespace kst::cli
