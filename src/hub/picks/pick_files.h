// The files and background work kept beside a pick: its automatic HTML
// snapshot, the wait for its background work, its thumbnail, and the size
// text of log lines.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "hub/hub.h"
#include "hub/picks/picks_state.h"
#include "js/value.h"
#include "task/co.h"
#include "task/future.h"
#include "task/runtime.h"

namespace kst::hub {

// For a web pick that came on `c` with a selector and a tab, and whose
// React source is not known: asks `c` for the element's snapshot and saves
// it, holding no thread while `c` works; the pick's snapshot is "pending"
// until then, true once saved, false when the browser fails, has gone, or
// the file cannot be written (logged "auto snapshot failed"). Returns at
// once.
void AutoSnapshot(Hub& hub, const ConnRef& c, const PickRef& pick)
    REQUIRES(hub.mu(), hub_state);

// Saves the snapshot `result` ({html, meta}) as snapshots/picks/<id>.html
// (mode 0600, replaced whole, written with the hub lock given up and no
// thread held meanwhile) and, once the file is written, as the pick's
// snapshot. When the file cannot be written, the metadata would take the
// pick past kPickBytes, or the pick has left the store meanwhile, the
// pick and its saved snapshot stay as they were (an earlier file stays
// too) and the error says why.
task::Co<Status> SaveSnapshot(Hub& hub, PickRef pick, js::Value result)
    REQUIRES(hub.mu(), hub_state);

// Awaited until the automatic snapshots and enrichment work of `picks`
// have ended or `limit` has passed (5 s at least while an enrichment
// runs), holding no thread meanwhile; at once when none runs.
task::Runtime::Awaited SnapshotsSettled(Hub& hub,
                                        const std::vector<PickRef>& picks,
                                        std::chrono::milliseconds limit)
    REQUIRES(hub.mu(), hub_state);

// A fresh screenshot of the element that the snapshot request `req`
// ({tabId, selector, url, id}) names, asked of the browser that
// BrowserFor(tab, session, prefer, local_only) chooses: the `png` of its
// answer, or null when there is no browser, no selector, the browser fails
// (logged "share screenshot failed") or sends none. Holds no thread while
// the browser works (at most 15 s).
task::Co<js::Value> CleanShot(Hub& hub, js::Object req, js::Value tab,
                              std::string session, ConnRef prefer,
                              bool local_only) REQUIRES(hub.mu(), hub_state);

// The pick's thumbnail ("data:image/jpeg;base64,..." of a JPEG at most 160
// pixels on its longer side, quality 75, or null), made once per pick by
// the hub's thumbnailer (HubOptions) off the hub lock, as a task of its
// own, and kept while the pick lives; a failed one stays null. A pick
// without a screenshot gets a future settled with null at once.
task::Future ThumbOf(Hub& hub, const PickRef& pick)
    REQUIRES(hub.mu(), hub_state);

// "<n> KB": the text's UTF-16 length in KiB, rounded half up.
std::string Kb(std::string_view text);

}  // namespace kst::hub
