// Tabs and prompts: opening a page for an agent, the browser's front tab
// and the picks of the day, assigning the front tab to a session, the tabs
// of a session, and an agent's latest prompt.
//
// Everything here runs inside hub tasks with the hub lock held; the
// browser commands ("open", "active_tab", "assign_active", at most 15 s
// each) give the lock up while they wait.
#pragma once

#include "base/error.h"
#include "hub/conn.h"
#include "hub/hub.h"
#include "js/value.h"
#include "task/co.h"

namespace kst::hub {

// The browser's front tab as this machine's own most suitable browser
// reports it for "active_tab" (an object), else {tabId: null}; with
// `recent` (PickedToday) added when `tabs`, which the command carries too.
// No browser is no error; a failed command is. Waits for the browser
// holding no thread.
task::Co<Result<js::Object>> ActiveTab(Hub& hub, bool tabs)
    REQUIRES(hub.mu(), hub_state);

// The picks made since the last local midnight, in store order:
// {tabs: the distinct tab ids of web picks, apps: the distinct bundle ids
// of desktop picks}. A pick with a bundle id counts as an app only.
js::Object PickedToday(Hub& hub) REQUIRES(hub.mu(), hub_state);

}  // namespace kst::hub
