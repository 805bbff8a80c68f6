// Voice narration in the hub: telling clients that a narration runs,
// recording finished narrations, finishing a transcribed run (chips,
// tidying, the choice of session, delivery), keeping a recording that
// could not be transcribed for an hour, and handing a narration to the
// linked machine that holds its session.
//
// Everything here runs inside hub tasks with the hub lock held; the calls
// out (transcription, tidying, the browser, the desktop's choice, a linked
// machine) give it up while they wait.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "hub/hub.h"
#include "hub/narration/narration_state.h"
#include "js/value.h"
#include "narrate/transcript.h"

namespace kst::hub {

// How long a kept recording waits for a retry.
inline constexpr std::chrono::hours kKeptFor{1};

// Pauses `d` on the hub's narration clock with the hub lock given up.
void NarrationPause(Hub& hub, std::chrono::milliseconds d)
    REQUIRES(hub.mu(), hub_state);

// Runs `fn` as a hub task once `d` has passed on the hub's narration
// clock; the returned stop cancels it (any thread, any number of times).
std::function<void()> NarrationAfter(Hub& hub, std::chrono::milliseconds d,
                                     std::function<void()> fn);

// Sends {type:"narrating", id, on, locked?} (locked only when on) to every
// local browser, then to every desktop, in connection order.
void TellNarrating(Hub& hub, const std::string& id, bool on, bool locked)
    REQUIRES(hub.mu(), hub_state);

// Starts the first-use note as a task of its own, which reads and reports
// off the hub lock; nobody waits for it.
void StartFirstUseNote(Hub& hub) REQUIRES(hub.mu(), hub_state);

// Sends {type:"narration", session, text, picks (their summaries)} to
// every connection that watches `session`.
void PushNarration(Hub& hub, const std::string& session,
                   const std::string& text, const std::vector<PickRef>& picks)
    REQUIRES(hub.mu(), hub_state);

// Appends `done` to the finished narrations, dropping the oldest beyond
// kMaxNarrationsDone.
void RecordNarration(Hub& hub, NarrationDone done)
    REQUIRES(hub.mu(), hub_state);

// The signed-in account's key when one is stored and usable now, else
// empty. Read afresh at each call.
std::string NarrationKey(Hub& hub) REQUIRES(hub.mu(), hub_state);

// The number of a pick id: the id without "kst_" (an id without it whole).
std::string PickNumber(std::string_view id);

// Places the chips of the run's picks into the transcript, tidies the
// text, chooses the session, delivers (watchers, a linked machine or the
// clipboard), records the narration and returns the reply {text, session,
// label, [viewUrl, copiedText], picks, apps}. Fails only when a linked
// machine did not take the narration. `started_at`: when the recording
// began; `stop_at`: when the finishing op began (for the log).
Result<js::Value> FinishNarration(Hub& hub, const NarrationRunRef& run,
                                  const narrate::Transcript& transcript,
                                  double started_at, double stop_at)
    REQUIRES(hub.mu(), hub_state);

// The session a finished run goes to: a known session id, "clipboard", or
// empty for none. May ask the browser for its front tab and the desktop
// for a choice.
std::string NarrationSession(Hub& hub, NarrationRun& run)
    REQUIRES(hub.mu(), hub_state);

// Keeps the recording of a run whose transcription failed with `failure`
// and holds the run for kKeptFor, then returns the error to answer with:
// the failure's message, code and data, with kept (whether the recording
// is on disk), narration and file added to the data.
Error KeepNarration(Hub& hub, const NarrationRunRef& run,
                    const std::string& audio, const std::string& mime,
                    const Error& failure, double started_at)
    REQUIRES(hub.mu(), hub_state);

// The error of a kept narration's failure: `failure`'s message and code,
// its data (or a new object) with kept, narration and file set.
Error KeptError(const Error& failure, bool kept, const std::string& id,
                const std::string& file);

// Hands `done` (its picks, then the narration with its chips renumbered)
// to the linked machine of remote session `s`.
Status ForwardNarration(Hub& hub, const SessionRef& s,
                        const NarrationDone& done)
    REQUIRES(hub.mu(), hub_state);

// `text` with each "[element #<from>]" of `pairs` made "[element #<to>]"
// in one pass: what a replacement wrote is never replaced again.
std::string RenumberChips(
    std::string_view text,
    const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace kst::hub
