// The op of page snapshots. It runs inside its request's task with the hub
// lock held, given up while the browser works (see snapshot.h).
#pragma once

#include "base/error.h"
#include "hub/conn.h"
#include "hub/hub.h"
#include "js/value.h"

namespace kst::hub {

// The op snapshot: TakeSnapshot as a reply.
Result<js::Value> OpSnapshot(Hub& hub, const ConnRef& c, const js::Object& m)
    REQUIRES(hub.mu());

}  // namespace kst::hub
