// The ops of share links made here and elsewhere: `share` publishes the
// element the browser points at as a link, with progress pushes to the
// asker; `share_saved` records a link that a command or a linked machine
// published. The handlers run inside their request's task with the hub
// lock held (see ops.h).
#pragma once

#include <functional>
#include <string>

#include "base/error.h"
#include "hub/conn.h"
#include "hub/hub.h"
#include "js/value.h"
#include "task/co.h"

namespace kst::hub {

// {id, expiresIn, tabId, selector, url, data, png}: asks the requesting
// browser for a fresh snapshot of the element ("snapshot" with motion,
// 90 s), publishes it with the screenshot and, when `data` is truthy, the
// pick {createdAt, data}, and answers {id, viewUrl, apiUrl, screenshotUrl,
// expiresAt, deleteToken, assets}. The asker gets {type:
// "share_progress", reqId: id, ...ProgressOf} for each stage. Fails with
// "expiresIn must be one of 1d, 7d, 30d, never" for another lifetime,
// `signed_out` without an account key, `key_rejected` when the share
// server refuses the key, else with the browser's or the share server's
// error. Gives the hub lock up for the key and the publish, and holds no
// thread while the browser works;
// logs "share <selector> <viewUrl> snapshot <ms>ms (<n> KB), upload
// <ms>ms, steps <stage> <ms>ms · ..." after a publish.
task::Co<Result<js::Value>> OpShare(Hub& hub, ConnRef c, js::Object m)
    REQUIRES(hub.mu(), hub_state);

// The progress report of a share for a progress bar: {stage, progress,
// text} with `files` after the stage for "check" and `done`, `total` for
// "upload"; only {stage} for a stage it does not know.
js::Object ProgressOf(const std::string& stage, int files, int done, int total);

// A function that sends {type: "share_progress", reqId, ...report} to `c`
// (nothing when `c` is null or has ended). Needs no hub lock: it writes to
// the connection's outbox, which has its own, so the upload threads call
// it directly.
std::function<void(const js::Object&)> ProgressTo(ConnRef c, js::Value req_id);

// {save}: records the link as a save of the hub's own form (CliSave), then
// pushes {type: "saved", save} with the save as it came to the browsers
// (not the uplinks when a linked hub sent it) and the desktops;
// {browsers}: how many browsers got it. Error "no link to save" without an
// object whose viewUrl is a string. From a linked hub the link is only
// added (AddLinkedSave). A save or record larger than kSaveBytes, a link
// a linked hub may not add, and one the list has no room for, are
// neither kept nor pushed, and answered with the error "the link was not
// saved: <why>"; the log says "share_saved from <conn id> not kept:
// <why>" once for each reason until a link is kept again.
Result<js::Value> OpShareSaved(Hub& hub, const ConnRef& c, const js::Object& m)
    REQUIRES(hub.mu(), hub_state);

}  // namespace kst::hub
