// Picks copied for the user to paste: the clipboard stack, the Markdown
// links of picks and narrations, and op clipboard_pasted.
//
// Copies made one after another pile up: while the clipboard still holds
// the text the hub put there last, the next copy adds its lines below the
// earlier ones. The stack is forgotten when the user pastes or the
// clipboard holds anything else, and keeps at most kClipCopies copies and
// kClipTextBytes of their text (base/limits.h), the oldest leaving first.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "clipboard/backend.h"
#include "hub/hub.h"
#include "hub/narration/narration_state.h"
#include "hub/picks/clip_state.h"
#include "hub/picks/picks_state.h"
#include "js/value.h"

namespace kst::hub {

// How long reading the clipboard may hold the hub up.
inline constexpr std::chrono::milliseconds kPasteLimit{2000};

// Copies `picks` (one pick, or a narration's picks) whose text `t` gives:
// gives each pick a hosted link when it can have one, adds the copy to the
// stack (a new stack when there is none or the clipboard no longer holds
// the stack's text), and puts the stack's text on the clipboard. Returns
// the copy result {viewUrl (one pick with a hosted link), copiedText (the
// whole stack's text), label ("Clipboard (N)" once N > 1 copies are
// stacked)}. Past the stack's bounds its oldest copies leave it first,
// said once per stack in the log. Reads the clipboard with the lock held, for
// at most kPasteLimit; the write does not wait for a clipboard tool.
js::Object CopyTo(Hub& hub, const std::vector<PickRef>& picks, CopyText t)
    REQUIRES(hub.mu(), hub_state);

// Puts the stack's text on the clipboard again, for when a copy's text
// has changed (a hosted link of `pick` withdrawn): only when a stack holds
// `pick` and the clipboard still holds the stack's text.
void RefreshClipboard(Hub& hub, const Pick& pick) REQUIRES(hub.mu(), hub_state);

// For `pick`, which has left the store: every copy on the stack that
// holds it keeps its text as built now (a frozen text: a hosted link in
// it stays, a file link leads to the file removed with the pick) and lets
// go of its picks, so the stack holds no pick the store let go.
void LetGoOfCopied(Hub& hub, const Pick& pick) REQUIRES(hub.mu());

// Makes the hub copy to `backend` from now on. Until this is called, the
// first use takes the clipboard the environment names (clipboard::System),
// with the hub's home for the stand-in file.
void UseClipboard(Hub& hub, std::unique_ptr<clipboard::Backend> backend)
    REQUIRES(hub.mu(), hub_state);

// Puts `text` on the clipboard; returns without waiting for a clipboard
// tool (copies land in order, the newest winning). A failure of a tool is
// logged "clipboard: <tool> failed" with its text; a file that cannot be
// written is not reported.
void ToClipboard(Hub& hub, std::string text) REQUIRES(hub.mu(), hub_state);

// The clipboard's text now; the empty text when it cannot be read within
// kPasteLimit.
std::string ReadClipboard(Hub& hub) REQUIRES(hub.mu(), hub_state);

// One Markdown link per pick, "[element #N](target)": every pick's live
// hosted page when all have one, else for each pick the file
// shots/<id>.md. That file holds the pick's agent text (mode 0600; a
// failed write still gets its link): written off the hub lock, for a pick
// the store still holds, when its public object changed since the file
// was last written; a dropped pick's file goes with its other files.
std::vector<std::string> LinksOf(Hub& hub, const std::vector<PickRef>& picks)
    REQUIRES(hub.mu(), hub_state);

// The links of `picks`, one per line.
std::string AsCopied(Hub& hub, const std::vector<PickRef>& picks)
    REQUIRES(hub.mu(), hub_state);

// The copied text of a finished narration: its text with each chip
// followed by its link target, the links of picks it does not mention on
// lines of their own after it, trimmed.
std::string NarrationText(Hub& hub, const NarrationDone& done)
    REQUIRES(hub.mu(), hub_state);

}  // namespace kst::hub
