// The handshake (op hello), by which a connection says what is at its
// other end, and the browsers' tab lists (op tabs_update).
#pragma once

#include <string>

#include "base/error.h"
#include "hub/conn.h"
#include "hub/hub.h"
#include "js/value.h"
#include "task/co.h"

namespace kst::hub {

// The handshake of `c` ({role, tabs, uplink, owners, device, version,
// host}): gives it the role "browser", "desktop" or "peer" (any other role
// changes nothing). Returns {sessions, version}, or {linked: true} to a
// peer. The agent processes named as tab owners are made sessions first
// (EnsureSession), holding no thread meanwhile.
task::Co<js::Value> Handshake(Hub& hub, ConnRef c, js::Object m)
    REQUIRES(hub.mu(), hub_state);

// A browser's tab list as it keeps it: the array given, or none when
// `tabs` is not an array.
js::Array TabList(const js::Value& tabs);

// The name a linked machine proposes for itself, as a display name's
// stem: runs of characters other than ASCII letters, digits, "_", "." and
// "-" become one "-", cut to 64 UTF-16 units; "remote" when nothing is
// left.
std::string PeerStem(const std::string& proposed);

}  // namespace kst::hub
