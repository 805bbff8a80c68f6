// The op snapshot: a self-contained HTML snapshot of one element of a web
// page, or its text form cut into parts, for a pick (reusing the snapshot
// saved when the pick came in) or for a CSS selector in a tab of the
// agent's session.
#pragma once

#include <string>

#include "base/error.h"
#include "hub/hub.h"
#include "js/value.h"
#include "task/co.h"

namespace kst::hub {

// The reply to the request `m` ({pid, selector, tabId, pick, motion, text,
// part, freshShot}) of connection `c` (may be null): {id, html, part and
// parts (text form only), meta, stored, pick, shot, png}, or its error.
// Waits, holding no thread, up to 5 s for a pick's background work and up
// to 90 s for each browser command; the text form is made off the lock,
// on this task's thread. A pick's fresh snapshot (without motion) becomes
// its saved one; a saved one whose file is gone is forgotten.
task::Co<Result<js::Object>> TakeSnapshot(Hub& hub, ConnRef c, js::Object m)
    REQUIRES(hub.mu(), hub_state);

// The id of a snapshot of a selector: "snap_" and the milliseconds since
// the Unix epoch of `now_ms`, moved on past the last id this process made
// when the clock has not, so that no two ids of one process are the same.
// Thread-safe.
std::string SelectorSnapshotId(double now_ms);

}  // namespace kst::hub
