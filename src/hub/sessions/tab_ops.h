// The ops of tabs and prompts: opening a page for an agent, the browser's
// front tab, tying tabs to a session, a session's tabs and an agent's
// latest prompt. Each runs inside its request's task with the hub lock
// held; the browser commands give it up while they wait (see tabs.h).
#pragma once

#include "base/error.h"
#include "hub/conn.h"
#include "hub/hub.h"
#include "js/value.h"

namespace kst::hub {

// Ops.
// {pid, url}: opens `url` in a tab of the agent's session; the browser's
// result.
Result<js::Value> OpOpen(Hub& hub, const ConnRef& c, const js::Object& m)
    REQUIRES(hub.mu());

// {tabs}: ActiveTab.
Result<js::Value> OpActiveTab(Hub& hub, const ConnRef& c, const js::Object& m)
    REQUIRES(hub.mu());

// {session, tabId, all}: assigns the front tab (or, with `all`, every
// pick through the setting `everything`) to the session; the browser's
// result, or {tabs: 0} for `all` without a browser.
Result<js::Value> OpTabAssign(Hub& hub, const ConnRef& c, const js::Object& m)
    REQUIRES(hub.mu());

// {pid}: the tabs assigned to that process's session; all tabs without
// `pid`.
Result<js::Value> OpTabs(Hub& hub, const ConnRef& c, const js::Object& m)
    REQUIRES(hub.mu());

// {pid, prompt}: records the prompt on the process's session; the
// session's public view, or null when the process has none.
Result<js::Value> OpPrompt(Hub& hub, const ConnRef& c, const js::Object& m)
    REQUIRES(hub.mu());

}  // namespace kst::hub
