// Hosted pick links: a pick copied to the clipboard published as a page
// of its own on the share server.
//
// This build publishes nothing yet: a pick keeps a link only when it has a
// live one already.
#pragma once

#include "hub/hub.h"
#include "hub/picks_state.h"
#include "js/value.h"

namespace kst::hub {

// Whether the hosted link {view, shot, expiresAt} is still live: no
// expiry, or one still ahead.
bool LinkLive(const js::Object& hosted);

// Gives the pick a hosted link and starts its upload when it can; true
// when the pick has a live link afterwards.
bool HostPick(Hub& hub, Pick& pick) REQUIRES(hub.mu());

}  // namespace kst::hub
