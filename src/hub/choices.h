// The user's choice of a session for a pick, asked of the menu-bar app.
#pragma once

#include "hub/hub.h"

namespace kst::hub {

// Ends without a session every pending choice asked of desktop connection
// `c`, which has closed.
void EndChoicesOf(Hub& hub, const ConnRef& c) REQUIRES(hub.mu());

}  // namespace kst::hub
