// The narration ops: a run starts, goes hands-free, is cancelled or
// stopped with its recording; a kept recording is retried; and a linked
// machine hands over a narration for one of this machine's sessions.
//
// Every op runs in a hub task with the hub lock held; the pause after a
// stop, transcription and finishing give it up while they wait.
#pragma once

#include "base/error.h"
#include "hub/hub.h"
#include "js/value.h"

namespace kst::hub {

// How long a stopping run still takes picks that were on their way.
inline constexpr std::chrono::milliseconds kStopPause{250};

// {front, practice}: a new run replaces any current one; {id, at}.
Result<js::Value> OpNarrateStart(Hub& hub, const ConnRef& c,
                                 const js::Object& m)
    REQUIRES(hub.mu(), hub_state);
// {narration}: the current run goes hands-free; whether it was current.
Result<js::Value> OpNarrateLock(Hub& hub, const ConnRef& c, const js::Object& m)
    REQUIRES(hub.mu(), hub_state);
// {narration}: gives up a kept narration or the current run, dropping its
// picks (and a kept recording); whether there was one.
Result<js::Value> OpNarrateCancel(Hub& hub, const ConnRef& c,
                                  const js::Object& m)
    REQUIRES(hub.mu(), hub_state);
// {narration, audio, mime, startedAt}: transcribes the recording of the
// current run and finishes it; a failure keeps the recording for a retry.
Result<js::Value> OpNarrateStop(Hub& hub, const ConnRef& c, const js::Object& m)
    REQUIRES(hub.mu(), hub_state);
// {narration, text?, words?, source?}: finishes a kept narration, from
// the device's text or by transcribing its recording again.
Result<js::Value> OpNarrateRetry(Hub& hub, const ConnRef& c,
                                 const js::Object& m)
    REQUIRES(hub.mu(), hub_state);
// {session, text, picks}: a narration a linked machine handed over, from
// this machine's uplink only; true.
Result<js::Value> OpNarration(Hub& hub, const ConnRef& c, const js::Object& m)
    REQUIRES(hub.mu(), hub_state);

}  // namespace kst::hub
