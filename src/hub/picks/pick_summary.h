// The two short forms of a pick: the summary that names a new pick in
// pushes, and the entry of the recent-picks list that people read.
#pragma once

#include "hub/picks/picks_state.h"
#include "js/value.h"

namespace kst::hub {

// {id, tag, name, selector, component, host, createdAt}: the name falls
// back to the first 60 UTF-16 units of the text; component is the first of
// react.components or null; host is the page's host with its port.
js::Object PickSummary(const Pick& pick) REQUIRES(hub_state);

// {id, tag, name, where, createdAt}, for web and desktop picks alike: the
// tag and name as the desktop integration or the picker best knew them,
// the name on one line and at most 80 UTF-16 units, and where it was
// picked (the app, else the page's host).
js::Object RecentPick(const Pick& pick) REQUIRES(hub_state);

}  // namespace kst::hub
