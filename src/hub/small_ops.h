// The handlers of the hub core's own small ops.
#pragma once

#include "base/error.h"
#include "hub/conn.h"
#include "hub/hub.h"
#include "js/value.h"

namespace kst::hub {

// {pid}: the public view of that agent process's session, or null.
Result<js::Value> OpEnsure(Hub& hub, const ConnRef& c, const js::Object& m)
    REQUIRES(hub.mu());
// The public views of all sessions.
Result<js::Value> OpSessions(Hub& hub, const ConnRef& c, const js::Object& m)
    REQUIRES(hub.mu());
// Stops the relay, answers true and ends the process 50 ms later.
Result<js::Value> OpShutdown(Hub& hub, const ConnRef& c, const js::Object& m)
    REQUIRES(hub.mu());

}  // namespace kst::hub
