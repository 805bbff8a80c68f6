// The ops of tabs and prompts: opening a page for an agent, the browser's
// front tab, tying tabs to a session, a session's tabs and an agent's
// latest prompt. Each runs inside its request's task with the hub lock
// held; those that ask the browser are coroutines, which hold no thread
// while they wait for its answer.
#pragma once

#include "base/error.h"
#include "hub/conn.h"
#include "hub/hub.h"
#include "js/value.h"
#include "task/co.h"

namespace kst::hub {

// Ops.
// {pid, url}: opens `url` in a tab of the agent's session; the browser's
// result.
task::Co<Result<js::Value>> OpOpen(Hub& hub, ConnRef c, js::Object m)
    REQUIRES(hub.mu(), hub_state);

// {tabs}: ActiveTab.
task::Co<Result<js::Value>> OpActiveTab(Hub& hub, ConnRef c, js::Object m)
    REQUIRES(hub.mu(), hub_state);

// {session, tabId, all}: assigns the front tab (or, with `all`, every
// pick through the setting `everything`) to the session; the browser's
// result, or {tabs: 0} for `all` without a browser.
task::Co<Result<js::Value>> OpTabAssign(Hub& hub, ConnRef c, js::Object m)
    REQUIRES(hub.mu(), hub_state);

// {pid}: the tabs assigned to that process's session; all tabs without
// `pid`.
task::Co<Result<js::Value>> OpTabs(Hub& hub, ConnRef c, js::Object m)
    REQUIRES(hub.mu(), hub_state);

// {pid, prompt}: records the prompt on the process's session; the
// session's public view, or null when the process has none.
task::Co<Result<js::Value>> OpPrompt(Hub& hub, ConnRef c, js::Object m)
    REQUIRES(hub.mu(), hub_state);

}  // namespace kst::hub
