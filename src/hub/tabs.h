// Browser tabs: the active tab, tab assignments and prompts.
#pragma once

#include "base/error.h"
#include "hub/hub.h"
#include "js/value.h"

namespace kst::hub {

// The browser's active tab (with its tab list when `tabs`), or an error
// such as "browser extension is not connected". Blocks while the browser
// answers (the hub lock is given up meanwhile).
Result<js::Object> ActiveTab(Hub& hub, bool tabs) REQUIRES(hub.mu());

}  // namespace kst::hub
