// The ops of the picks family: how picks enter the hub (pick) and the
// desktop app refines what it hovers over (inspect); how they are read
// back: take (the picks a prompt names), watch (follow a session's new
// picks), read (a pick's captured text), recent_picks (the list people
// see) and pick_text (an entry's clipboard text); and clipboard_pasted.
// Each runs inside its request's task with the hub lock held (see ops.h).
#pragma once

#include "base/error.h"
#include "hub/conn.h"
#include "hub/hub.h"
#include "js/value.h"
#include "task/co.h"

namespace kst::hub {

// {session, narrate, data, react, png, tabId, at}: stores and routes the
// pick, or forwards it to the linked machine its session lives on. With
// no agent session at all, a pick that names no target goes to the
// clipboard. Replies {id, session, label} plus the copy result of a pick
// copied to the clipboard; fails only when forwarding fails (no thread is
// held while the linked machine answers).
task::Co<Result<js::Value>> OpPick(Hub& hub, ConnRef c, js::Object m)
    REQUIRES(hub.mu(), hub_state);

// {data}: the element an integration finds at the hovered point,
// {hit: {integration, rect, role, name}} or {hit: null}. Never fails;
// gives the hub lock up while the integrations look (2.5 s at most).
Result<js::Value> OpInspect(Hub& hub, const ConnRef& c, const js::Object& m)
    REQUIRES(hub.mu(), hub_state);

// {pid, prompt, ids}: {session, picks}, the picks of the process's session
// whose ids are named, in store order, after their background work has
// settled (2 s at most, 5 s while an enrichment runs; no thread is held
// meanwhile). Records a truthy prompt. Never fails: without a session
// {session: null, picks: []}.
task::Co<Result<js::Value>> OpTake(Hub& hub, ConnRef c, js::Object m)
    REQUIRES(hub.mu(), hub_state);

// {pid}: makes the connection follow the pushes of the process's session
// and answers its public view; "no agent session found for this process"
// when there is none.
task::Co<Result<js::Value>> OpWatch(Hub& hub, ConnRef c, js::Object m)
    REQUIRES(hub.mu(), hub_state);

// {pick}: {id, createdAt, data: {tag, name, url, title, selector},
// content}, the pick's captured text. Fails when no id is given, when the
// hub no longer holds the pick, and when the pick came without text.
Result<js::Value> OpRead(Hub& hub, const ConnRef& c, const js::Object& m)
    REQUIRES(hub.mu(), hub_state);

// {picks}: the 20 newest picks and finished narrations, newest first, each
// with its thumbnail (the hub lock is given up while thumbnails are made).
Result<js::Value> OpRecentPicks(Hub& hub, const ConnRef& c, const js::Object& m)
    REQUIRES(hub.mu(), hub_state);

// {pick}: {text}, the clipboard text of a finished narration or a pick
// with that id, once the files it links are on disk (holding no thread
// meanwhile); fails when the hub holds neither.
task::Co<Result<js::Value>> OpPickText(Hub& hub, ConnRef c, js::Object m)
    REQUIRES(hub.mu(), hub_state);

// Op clipboard_pasted: the user pasted, so the stack is forgotten; true.
Result<js::Value> OpClipboardPasted(Hub& hub, const ConnRef& c,
                                    const js::Object& m)
    REQUIRES(hub.mu(), hub_state);

}  // namespace kst::hub
