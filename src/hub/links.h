// Linked hubs: their sessions, tabs and commands when links come and go.
#pragma once

#include "hub/hub.h"

namespace kst::hub {

// A peer connection has ended (it is off the connection list already):
// its pending commands fail, its sessions move to another link to the same
// machine or go offline.
void PeerGone(Hub& hub, const ConnRef& c) REQUIRES(hub.mu());

// Sends each linked machine the tabs assigned to its sessions, when they
// changed.
void SyncPeerTabs(Hub& hub) REQUIRES(hub.mu());

}  // namespace kst::hub
