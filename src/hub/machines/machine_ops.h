// The ops of the linked machines family: how linked hubs report their
// sessions and use this machine's browser, and the session side of the
// user's link ops.
#pragma once

#include "base/error.h"
#include "hub/conn.h"
#include "hub/hub.h"
#include "js/value.h"
#include "task/co.h"

namespace kst::hub {

// {sessions: [...]}, from a peer: the linked machine's sessions as they
// now are. Registers new ones as "<label> (<host>)", updates known ones,
// drops those it no longer lists; true. A connection that is not a peer
// gets "peer_sessions is for linked hubs".
Result<js::Value> OpPeerSessions(Hub& hub, const ConnRef& c,
                                 const js::Object& m)
    REQUIRES(hub.mu(), hub_state);

// {cmd, ...arguments}, from a peer: has a local browser run "open" (for
// one of the sessions that link carries), "snapshot" or "shot" (on a tab
// that link may act on), and answers with the browser's answer. Holds no
// thread while the browser works.
task::Co<Result<js::Value>> OpPeerCmd(Hub& hub, ConnRef c, js::Object m)
    REQUIRES(hub.mu(), hub_state);

// {device, allow}: the user's answer to a relay link request; a denied
// device's sessions go. Replies {id, host, allowed}.
Result<js::Value> OpLinkAnswer(Hub& hub, const ConnRef& c, const js::Object& m)
    REQUIRES(hub.mu(), hub_state);

// {}: {machines, found}, the machines linked over ssh and the candidates
// of the last detection; starts a detection when the last is old enough,
// without waiting for it.
Result<js::Value> OpMachines(Hub& hub, const ConnRef& c, const js::Object& m)
    REQUIRES(hub.mu(), hub_state);

// {host}: links the machine (added to machines.json when new, and
// answered once the file holds it), sets one in error back to connecting,
// cuts a back-off wait short, and answers its public view. A host that is
// no valid ssh destination fails; so does a new machine that machines.json
// cannot hold, which is then not linked.
task::Co<Result<js::Value>> OpMachineConnect(Hub& hub, ConnRef c, js::Object m)
    REQUIRES(hub.mu(), hub_state);

// {host}: forgets a linked machine and the sessions no other link of it
// carries; true, or false when no machine has that host. When
// machines.json cannot be rewritten without it, fails and keeps it.
task::Co<Result<js::Value>> OpMachineRemove(Hub& hub, ConnRef c, js::Object m)
    REQUIRES(hub.mu(), hub_state);

}  // namespace kst::hub
