// The op status: the hub's state in one object.
#pragma once

#include "base/error.h"
#include "hub/conn.h"
#include "hub/hub.h"
#include "js/value.h"

namespace kst::hub {

// {pid, browsers, desktops?, machines?, relay?, sessions, picks}: each
// browser as {id, tabs (a count), uplink?}, each session's public view
// with `watchers`, the connections that follow it. Changes nothing.
Result<js::Value> OpStatus(Hub& hub, const ConnRef& c, const js::Object& m)
    REQUIRES(hub.mu());

}  // namespace kst::hub
