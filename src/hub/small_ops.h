// The handlers of the hub core's own small ops. Each runs inside its
// request's task with the hub lock held (see ops.h).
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
// {fresh}: the account information. Gives the hub lock up meanwhile.
Result<js::Value> OpAccount(Hub& hub, const ConnRef& c, const js::Object& m)
    REQUIRES(hub.mu());
// The public state of the sign-in.
Result<js::Value> OpLoginStatus(Hub& hub, const ConnRef& c,
                                const js::Object& m) REQUIRES(hub.mu());
// Gives the sign-in in progress up; {state: "none"}.
Result<js::Value> OpLoginCancel(Hub& hub, const ConnRef& c,
                                const js::Object& m) REQUIRES(hub.mu());
// {saves}: the saved shares as this connection is to see them.
Result<js::Value> OpSavesList(Hub& hub, const ConnRef& c,
                              const js::Object& m) REQUIRES(hub.mu());
// Stops the relay, answers true and ends the process 50 ms later.
Result<js::Value> OpShutdown(Hub& hub, const ConnRef& c, const js::Object& m)
    REQUIRES(hub.mu());

}  // namespace kst::hub
