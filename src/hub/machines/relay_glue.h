// The hub's side of the relay client: the one relay of the hub process and
// the callbacks it gets.
#pragma once

#include <string>

#include "hub/hub.h"

namespace kst::hub {

// Makes the hub's relay (state "off"), hands it the hub's callbacks and
// refreshes it: with an account key it starts connecting. Channels that
// the other machine accepts run the hub's uplink (HubOptions::uplink).
// Runs once as a task at start-up, after the socket listens.
void StartRelay(Hub& hub) REQUIRES(hub.mu(), hub_state);

// The push {type: "link_requests", requests} with the relay's pending link
// requests (none before the relay exists).
js::Value LinkRequestsPush(Hub& hub) REQUIRES(hub.mu(), hub_state);

// <hub home>/browser-seen: written when the first browser connects.
std::string BrowserSeenPath(const Hub& hub);

}  // namespace kst::hub
