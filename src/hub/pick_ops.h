// The ops through which picks enter the hub (pick) and the desktop app
// refines what it hovers over (inspect).
#pragma once

#include "base/error.h"
#include "hub/conn.h"
#include "hub/hub.h"
#include "js/value.h"

namespace kst::hub {

// {session, narrate, data, react, png, tabId, at}: stores and routes the
// pick, or forwards it to the linked machine its session lives on. With
// no agent session at all, a pick that names no target goes to the
// clipboard. Replies {id, session, label} plus the copy result of a pick
// copied to the clipboard; fails only when forwarding fails (the hub lock
// is given up while the linked machine answers).
Result<js::Value> OpPick(Hub& hub, const ConnRef& c, const js::Object& m)
    REQUIRES(hub.mu());

// {data}: the element an integration finds at the hovered point,
// {hit: {integration, rect, role, name}} or {hit: null}. Never fails;
// gives the hub lock up while the integrations look (2.5 s at most).
Result<js::Value> OpInspect(Hub& hub, const ConnRef& c, const js::Object& m)
    REQUIRES(hub.mu());

}  // namespace kst::hub
