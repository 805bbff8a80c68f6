// Which browser a command goes to, the tabs of all browsers, and keeping
// browsers and the desktop app informed of browsers and sessions.
//
// Everything here runs inside hub tasks with the hub lock held.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "hub/conn.h"
#include "hub/hub.h"
#include "js/value.h"

namespace kst::hub {

// `conns` ordered by lastActive, most recent first; equal times keep their
// order.
std::vector<ConnRef> ByActivity(std::vector<ConnRef> conns) REQUIRES(hub_state);

// The most recently active browser connection, or null.
ConnRef ActiveBrowser(Hub& hub) REQUIRES(hub.mu(), hub_state);

// The tab number a value gives (JavaScript's Number of it); none for
// undefined, null and anything that gives NaN.
std::optional<double> TabNumber(const js::Value& v);

// The browser connection a command about `tab` (a tab id, or undefined)
// for `session` (a session id, may be empty) should go to, or null when no
// browser is connected.
//
// With a linked machine's uplink browser among them: `prefer` when it is a
// candidate, then a browser holding the tab (under `session` first), then
// one holding a tab of `session`, then the most recently active; local
// browsers win over uplinks at every step, and `local_only` leaves uplinks
// out once any is connected. With local browsers only: `prefer` when it is
// one of them, then a browser holding the tab (under `session` first), then
// the most recently active, since tab ids mean something only within one
// browser.
ConnRef BrowserFor(Hub& hub, const js::Value& tab, const std::string& session,
                   const ConnRef& prefer, bool local_only)
    REQUIRES(hub.mu(), hub_state);

// Every tab object of every browser (uplinks too), in connection order,
// each a copy with `browser` set to its connection's id.
js::Array AllTabs(Hub& hub) REQUIRES(hub.mu(), hub_state);

// Sends {type:"browsers", count} (browser connections that are not
// uplinks) to every desktop connection, in connection order.
void TellDesktops(Hub& hub) REQUIRES(hub.mu(), hub_state);

// The session list as `c` is shown it: an uplink browser sees only this
// machine's own sessions, so that a linked machine never sees its own back.
js::Array SessionsFor(Hub& hub, const Conn& c) REQUIRES(hub.mu(), hub_state);

// Sends {type:"sessions", sessions} to every local browser and desktop,
// and to each uplink browser when its list changed since the last push;
// then refreshes the desktops' machine list.
void BroadcastSessions(Hub& hub) REQUIRES(hub.mu(), hub_state);

}  // namespace kst::hub
