// The agent session registry: finding or making the session of an agent
// process, the list every client sees, and the periodic upkeep.
#pragma once

#include "hub/hub.h"
#include "hub/session.h"
#include "js/value.h"

namespace kst::hub {

// The session of the live agent process whose id `pid` gives (a number or
// a numeric text), made when it is not registered yet; null when there is
// none to tie to it.
SessionRef EnsureSession(Hub& hub, const js::Value& pid) REQUIRES(hub.mu());

// The public views of all sessions, in registration order.
js::Array SessionList(Hub& hub) REQUIRES(hub.mu());

// Drops sessions whose process or link has gone (every 3 s).
void ReapSessions(Hub& hub) REQUIRES(hub.mu());

// Refreshes the git branch of every local session (every 30 s).
void RefreshBranches(Hub& hub) REQUIRES(hub.mu());

}  // namespace kst::hub
