// The pick store: making a pick from the message of op pick, the cap on
// the store with what goes with an evicted pick, the public pick object
// every client receives, and the small helpers the pick code shares.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "hub/hub.h"
#include "hub/picks/picks_state.h"
#include "js/value.h"
#include "task/co.h"

namespace kst::hub {

// Makes the next pick (kst_1, kst_2, ...) from the request `msg` of op
// pick (data, session, tabId, react, png, narrate, at, and for a pick that
// came `linked` from another machine the integration read there). Its
// screenshot (png, standard base64) is written to shots/<id>.png, mode
// 0600, with the hub lock given up (file_writes.h); once it is, the pick
// goes into the store in its number's place, the oldest beyond kMaxPicks
// are evicted with their files, and the pick is logged and the change
// notice raised. Holds no thread while the screenshot waits for the disk.
// When the screenshot does not decode or cannot be written, the pick has
// no screenshot and the log says why, naming the file.
//
// Memory is bounded whoever sends picks: a pick that keeps more than
// kPickBytes besides its visible text, or whose text alone passes
// kPickTextBytes, is refused (no number is used); past kPickTextBytes for
// all texts, the largest texts of older picks are let go first (logged
// "text let go").
task::Co<Result<PickRef>> StorePick(Hub& hub, js::Object msg, bool linked)
    REQUIRES(hub.mu(), hub_state);

// Takes `picks` out of the store with everything kept beside them,
// deleting their screenshot, snapshot and Markdown files off the hub
// lock, and raises the change notice when the list is not empty.
void DropPicks(Hub& hub, const std::vector<PickRef>& picks)
    REQUIRES(hub.mu(), hub_state);

// shots/<id>.md in the hub's home, where the agent text of a copied pick
// is kept.
std::string MarkdownFile(const Hub& hub, const Pick& pick) REQUIRES(hub_state);

// snapshots/picks/<id>.html in the hub's home, where the pick's page
// snapshot is saved.
std::string SnapshotFile(const Hub& hub, const Pick& pick) REQUIRES(hub_state);

// The live pick with exactly this id; null when the store holds none.
PickRef FindPick(Hub& hub, std::string_view id) REQUIRES(hub.mu(), hub_state);

// The error for an id the store does not hold: "no pick <id> (the hub
// keeps the last 200)".
Error NoSuchPick(std::string_view id);

// The public pick object: id, session, tabId, url, title, createdAt, data
// (the pick's own object), react, shot, readable, then narrate and at for
// a narrated pick, snapshot, integration, hosted and narration when set.
js::Object PickObj(const Pick& pick) REQUIRES(hub_state);
// The public objects of `picks`, in order.
js::Array PickObjs(const std::vector<PickRef>& picks) REQUIRES(hub_state);

// The empty text for a falsy value, else its String().
std::string StrOf(const js::Value& v);

// The host (with its port) of a URL text with a scheme; else empty.
std::string HostOf(const js::Value& url);

}  // namespace kst::hub
