// Hosted pick links: a pick copied to the clipboard, while the user is
// signed in and the settings do not keep picks local, is published as a
// page of its own on the share server. The link is made and claimed here,
// so the clipboard text carries it at once while the upload runs in the
// background; a failed upload withdraws it again.
#pragma once

#include <string>

#include "base/error.h"
#include "hub/hub.h"
#include "hub/picks/picks_state.h"
#include "js/value.h"
#include "task/co.h"

namespace kst::hub {

// Whether the hosted link {view, shot, expiresAt} is still live: no
// expiry, or one still ahead.
bool LinkLive(const js::Object& hosted);

// Gives the pick a hosted link {view, shot: null, expiresAt} and starts
// its claim and upload as a task of their own, unless it has a live link
// already. False when the user is not signed in as the hub reports it (no
// key, or one that is expired or of another accounts server than the one
// in use: such a key is never sent), the setting `local` is true, or the
// publisher has no room for the claim (logged once until it has again);
// nothing changes then. Reads the key and settings files with the lock
// held.
//
// The requests to the share server run on the hub's publisher, a few at
// a time; the upload waits for them, and for the pick's snapshot, holding
// no thread. When the claim or the upload fails: logs "pick <id>
// couldn't upload: <why>", tells the server through a claim with
// `failed`, withdraws the link and rewrites the clipboard when it still
// holds the hub's text. When both succeed: the link's `shot` becomes the
// server's screenshotUrl (or stays null) and "pick <id> hosted <view>" is
// logged.
bool HostPick(Hub& hub, const PickRef& pick) REQUIRES(hub.mu(), hub_state);

// Publishes `pick` under the claimed link id `id`: its element's snapshot
// (TakeSnapshot) with the snapshot's text form when it has a selector and
// one can be had, else a page of its agent text; its screenshot; its data
// with its agent text as `context`. Awaits the snapshot and the publish
// (a job of the hub's publisher, which may refuse it), holding no thread.
task::Co<Result<js::Object>> UploadPick(Hub& hub, PickRef pick, std::string key,
                                        std::string id, std::string lifetime)
    REQUIRES(hub.mu(), hub_state);

}  // namespace kst::hub
