// Which browser a command goes to, and keeping browsers and the desktop
// app informed of browsers and sessions.
#pragma once

#include "hub/hub.h"

namespace kst::hub {

// Sends {type:"browsers", count} (browser connections that are not
// uplinks) to every desktop connection, in connection order.
void TellDesktops(Hub& hub) REQUIRES(hub.mu());

}  // namespace kst::hub
