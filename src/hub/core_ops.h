// The hub core's own ops: the handshake (hello) and a browser's tab list
// (tabs_update), the agent sessions (ensure, sessions), the hub's state
// (status) and shutdown. Each runs inside its request's task with the hub
// lock held (see ops.h).
#pragma once

#include "base/error.h"
#include "hub/conn.h"
#include "hub/hub.h"
#include "js/value.h"
#include "task/co.h"

namespace kst::hub {

// {role, tabs, uplink, owners, device, version, host}: gives `c` the role
// "browser", "desktop" or "peer" (any other role changes nothing). Replies
// {sessions, version}, or {linked: true} to a peer. Never fails.
task::Co<Result<js::Value>> OpHello(Hub& hub, ConnRef c, js::Object m)
    REQUIRES(hub.mu(), hub_state);

// {pid}: the public view of that agent process's session, or null.
task::Co<Result<js::Value>> OpEnsure(Hub& hub, ConnRef c, js::Object m)
    REQUIRES(hub.mu(), hub_state);

// The public views of all sessions.
Result<js::Value> OpSessions(Hub& hub, const ConnRef& c, const js::Object& m)
    REQUIRES(hub.mu(), hub_state);

// {pid, browsers, desktops?, machines?, relay?, sessions, picks}: each
// browser as {id, tabs (a count), uplink?}, each session's public view
// with `watchers`, the connections that follow it. Changes nothing.
Result<js::Value> OpStatus(Hub& hub, const ConnRef& c, const js::Object& m)
    REQUIRES(hub.mu(), hub_state);

// {tabs}: the browser's open tabs (not an array: none); true.
Result<js::Value> OpTabsUpdate(Hub& hub, const ConnRef& c, const js::Object& m)
    REQUIRES(hub.mu(), hub_state);

// Stops the relay, answers true and ends the process 50 ms later.
Result<js::Value> OpShutdown(Hub& hub, const ConnRef& c, const js::Object& m)
    REQUIRES(hub.mu(), hub_state);

}  // namespace kst::hub
