// The op snapshot: a page snapshot of a picked element, asked of the
// browser.
#pragma once

#include "base/error.h"
#include "hub/hub.h"
#include "js/value.h"

namespace kst::hub {

// The snapshot object for the request `m` of connection `c`, or its error.
// Blocks while the browser works (the hub lock is given up meanwhile).
Result<js::Object> TakeSnapshot(Hub& hub, const ConnRef& c,
                                const js::Object& m) REQUIRES(hub.mu());

}  // namespace kst::hub
