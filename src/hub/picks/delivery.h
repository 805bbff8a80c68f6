// Pick delivery: storing a pick that stays on this machine, starting the
// work that reads it deeper, and routing it to the connections that watch
// its session, to the narration in progress or to the clipboard; and the
// two pushes that tell clients of new picks (`pending` and `picks`).
#pragma once

#include <string>

#include "base/error.h"
#include "hub/hub.h"
#include "hub/picks/picks_state.h"
#include "js/value.h"
#include "task/co.h"

namespace kst::hub {

// Stores the pick of request `msg` (op pick) that came on `c` (may be
// null), starts its background work and routes it. A pick that came over
// a link (the uplink's connection) is not read again here: it keeps the
// enrichment it came with (`msg.integration`). A pick for the clipboard
// (and not narrated) is copied there at once and its `copied` holds the
// settled copy result, for the caller to take. Holds no thread while the
// pick's screenshot is written (StorePick). Returns the stored pick, or
// why it was refused (StorePick's bounds), with nothing started.
task::Co<Result<PickRef>> DeliverPick(Hub& hub, ConnRef c, js::Object msg)
    REQUIRES(hub.mu(), hub_state);

// For a desktop app pick (data.kind "app"): starts the integrations'
// reading of it as a task of its own, kept in pending_enrichment until it
// ends. Returns at once.
void EnrichAppPick(Hub& hub, const PickRef& pick) REQUIRES(hub.mu(), hub_state);

// For a desktop app pick in `msg` (op pick) that goes on to a linked
// machine: reads it here, where its app runs, giving the hub lock up
// meanwhile (5.5 s at most). The enrichment as a pick stores it, to travel
// with the pick; undefined when it is no app pick, nothing was read, or a
// surface claimed it.
js::Value ReadAppPick(Hub& hub, const js::Object& msg)
    REQUIRES(hub.mu(), hub_state);

// For a React pick whose source is only approximate: starts the lookup of
// its exact source as a task of its own. Returns at once.
void ExactSource(Hub& hub, const PickRef& pick) REQUIRES(hub.mu(), hub_state);

// Sends {type:"pending", session, picked, picks:[picked]} to every
// connection that watches `session`, in connection order.
void EmitPicked(Hub& hub, const std::string& session, const Pick& pick)
    REQUIRES(hub.mu(), hub_state);

// Raises the change notice: within 100 ms of the first change (never
// put off by later ones) every desktop connection gets
// {type:"picks", added}, added being true when a pick was stored since
// the last push.
void PicksChanged(Hub& hub, bool added) REQUIRES(hub.mu(), hub_state);

}  // namespace kst::hub
