// Linked hubs in the session registry: the display names of linked
// machines, the tabs they may act on, mirroring their sessions' tabs back
// to them, what their links leave behind when they drop, and picks handed
// to their sessions.
//
// Everything here runs inside hub tasks with the hub lock held.
#pragma once

#include <string>

#include "base/error.h"
#include "hub/conn.h"
#include "hub/hub.h"
#include "hub/sessions/session.h"
#include "js/value.h"
#include "task/co.h"

namespace kst::hub {

// The display name of the linked machine behind `peer_key` that proposes
// `name`: the host of its sessions still registered, else `name` or the
// first free "<name>-2", "<name>-3", ... among the names of other links
// and of remote sessions.
std::string PeerName(Hub& hub, const std::string& peer_key,
                     const std::string& name) REQUIRES(hub.mu(), hub_state);

// Whether the linked machine on peer connection `c` may act on tab `n`: a
// tab it has picked from over this link, or one assigned to one of the
// sessions this link carries.
bool PeerTab(Hub& hub, const Conn& c, double n) REQUIRES(hub.mu(), hub_state);

// Sends each peer connection {type:"tabs", tabs}: the tabs assigned to
// the sessions it carries, as that machine names them (its own session
// ids, no browser), when the list differs from the one it was last sent.
void SyncPeerTabs(Hub& hub) REQUIRES(hub.mu(), hub_state);

// A peer connection has ended (it is off the connection list already):
// its pending commands fail at once with "the link to <host> went down",
// its sessions move to another live link to the same machine or go
// offline (to be reaped later), and "link down" is logged.
void PeerGone(Hub& hub, const ConnRef& c) REQUIRES(hub.mu(), hub_state);

// Hands the pick message `msg` to the machine that remote session `s`
// lives on (with the enrichment `msg.integration` when it has one) and
// returns that machine's answer ({id, session, label}); fails
// at once when its link is down, when the link drops meanwhile, or after
// 30 s. Waits holding no thread (a coroutine). The command carries data,
// react, png, tabId, integration, session (the other machine's id for it)
// and narrate, in that order whatever the order of `msg`; they are taken
// out of `msg` (a shared object, left without them), so that its
// screenshot text (1.4 MB for a 1 MiB shot) is moved, not copied.
task::Co<Result<js::Value>> ForwardPick(Hub& hub, SessionRef s, js::Object msg)
    REQUIRES(hub.mu(), hub_state);

// The user has denied the relay device `device_id`: its sessions go (each
// logged "session -" with "(denied)"), and the list is broadcast in any
// case.
void DropDeniedSessions(Hub& hub, const std::string& device_id)
    REQUIRES(hub.mu(), hub_state);

// A machine linked under `key` over `own_link` (null when its link is
// down) has been removed: each of its sessions carried by that link or by
// none moves to another live link with the same key when there is one,
// else goes. Returns whether any went. Nothing for an empty key.
bool DropMachineSessions(Hub& hub, const std::string& key,
                         const ConnRef& own_link) REQUIRES(hub.mu(), hub_state);

}  // namespace kst::hub
