// The ops of share links made here and elsewhere: `share` publishes the
// element the browser points at as a link, with progress pushes to the
// asker; `share_saved` records a link that a command or a linked machine
// published. The handlers run inside their request's task with the hub
// lock held (see ops.h).
#pragma once

#include "base/error.h"
#include "hub/conn.h"
#include "hub/hub.h"
#include "js/value.h"

namespace kst::hub {

// {save}: records the link as a save of the hub's own form (CliSave), then
// pushes {type: "saved", save} with the save as it came to the browsers
// (not the uplinks when a linked hub sent it) and the desktops;
// {browsers}: how many browsers got it. Error "no link to save" without an
// object whose viewUrl is a string.
Result<js::Value> OpShareSaved(Hub& hub, const ConnRef& c, const js::Object& m)
    REQUIRES(hub.mu());

}  // namespace kst::hub
