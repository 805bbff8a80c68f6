// The uplink: the far end of a link between two hubs, on the machine whose
// agents are served. It speaks to the hub of the machine with the user's
// browser (upstream) as a linked hub, and to its own machine's hub as a
// browser that stands in for that browser: the remote sessions, browser
// commands, picks and saved links travel through it.
//
// Over ssh it runs as `kst uplink` on standard input and output; over the
// relay, the hub runs it itself on a sealed channel.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "hubclient/stream.h"
#include "js/value.h"

namespace kst::uplink {

// The commands one link may have waiting for their answers at once, each
// way (from upstream to this machine's hub, and back): far more than a
// person's picks and an agent's commands keep waiting, while a peer that
// sends command after command and answers none is refused past it, with
// an answer that says so, rather than kept waiting without end.
inline constexpr int kMaxWaitingCommands = 64;

// The version this uplink announces upstream and compares with its local
// hub's; empty (unknown) makes no comparison. Set once at start-up, before
// any uplink runs.
void SetVersion(std::string version);
const std::string& Version();

// Whether version `a` is older than `b`, comparing dot-separated parts as
// decimal integers (a missing or non-numeric part counts as 0).
bool Older(std::string_view a, std::string_view b);

// A shallow copy of `message` without `type` and `cmdId`; null when it is
// not an object.
js::Object Strip(const js::Value& message);

// Links upstream over `stream` (JSON lines both ways), announcing this
// machine as `host`, and serves the link until the upstream ends. Fails
// when the upstream refuses the hello (closing `stream` when the reply
// does not say linked), and when it ends the link by sending a line longer
// than kMaxLine of base/limits.h ("the upstream kestrine hub sent a line
// longer than <n> bytes"). Blocks; any thread but never under the hub lock.
Status Run(std::shared_ptr<hubclient::Stream> stream, const std::string& host);

// Run with a bound of its own on the upstream's lines: `max_line` bytes.
Status RunBounded(std::shared_ptr<hubclient::Stream> stream,
                  const std::string& host, size_t max_line);

// Run over standard input and output with this machine's host name.
Status RunStdio();

// This machine's host name as the system reports it; empty when it cannot
// be read.
std::string HostName();

}  // namespace kst::uplink
