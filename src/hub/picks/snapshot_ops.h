// The op of page snapshots. It runs inside its request's task with the hub
// lock held, and holds no thread while the browser works (see snapshot.h).
#pragma once

#include "base/error.h"
#include "hub/conn.h"
#include "hub/hub.h"
#include "js/value.h"
#include "task/co.h"

namespace kst::hub {

// The op snapshot: TakeSnapshot as a reply.
task::Co<Result<js::Value>> OpSnapshot(Hub& hub, ConnRef c, js::Object m)
    REQUIRES(hub.mu(), hub_state);

}  // namespace kst::hub
