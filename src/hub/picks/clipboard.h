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
#include <string_view>
#include <vector>

#include "base/error.h"
#include "clipboard/backend.h"
#include "hub/hub.h"
#include "hub/picks/clip_state.h"
#include "hub/picks/picks_state.h"
#include "js/value.h"
#include "task/co.h"
#include "task/future.h"

namespace kst::hub {

// How long reading the clipboard may hold the hub up.
inline constexpr std::chrono::milliseconds kPasteLimit{2000};

// Copies `picks` (one pick, or a narration's picks) whose text `t` gives:
// gives each pick a hosted link when it can have one, waits until the
// Markdown files its links name are on disk (MarkdownWritten), and those
// of the stack's copies that are not (their hosted link gone, their write
// failed), then adds the copy to the
// stack (a new stack when there is none or the clipboard no longer holds
// the stack's text) and puts the stack's text on the clipboard. Returns
// the copy result {viewUrl (one pick with a hosted link), copiedText (the
// whole stack's text), label ("Clipboard (N)" once N > 1 copies are
// stacked)}. Past the stack's bounds its oldest copies leave it first,
// said once per stack in the log. Reads the clipboard with the lock given
// up, for at most kPasteLimit; the write does not wait for a clipboard
// tool. Copies and refreshes of the stack take their turns, in the order
// they began.
task::Co<js::Object> CopyTo(Hub& hub, std::vector<PickRef> picks, CopyText t)
    REQUIRES(hub.mu(), hub_state);

// Puts the stack's text on the clipboard again, for when a copy's text
// has changed (a hosted link of `pick` withdrawn), once the files its
// links now name are on disk: only when a stack holds `pick` and the
// clipboard still holds the stack's text.
task::Co<void> RefreshClipboard(Hub& hub, PickRef pick)
    REQUIRES(hub.mu(), hub_state);

// For `pick`, which has left the store: every copy on the stack that
// holds it keeps in its place only what its link needs (its id and hosted
// link), so the stack keeps no pick's data past the store's bounds. Its
// file went with it: from now on its link is its hosted page, or its chip
// alone.
void LetGoOfCopied(Hub& hub, const Pick& pick) REQUIRES(hub.mu(), hub_state);

// Makes the hub copy to `backend` from now on. Until this is called, the
// first use takes the clipboard the environment names (clipboard::System),
// with the hub's home for the stand-in file.
void UseClipboard(Hub& hub, std::unique_ptr<clipboard::Backend> backend)
    REQUIRES(hub.mu(), hub_state);

// Puts `text` on the clipboard; returns without waiting for a clipboard
// tool (copies land in order, the newest winning). A failure of a tool is
// logged "clipboard: <tool> failed" with its text; a file that cannot be
// written is not reported. Gives the hub lock up while a file standing in
// for the clipboard is written: hub state read before may have changed.
void ToClipboard(Hub& hub, std::string text) REQUIRES(hub.mu(), hub_state);

// The clipboard's text now; the empty text when it cannot be read within
// kPasteLimit. Gives the hub lock up while the clipboard is read: hub
// state read before may have changed.
std::string ReadClipboard(Hub& hub) REQUIRES(hub.mu(), hub_state);

// Awaited once the Markdown files that `picks`, the picks of one copy,
// link are on disk, or their writes have failed, holding no thread
// meanwhile. The links point at files when the picks have not all a live
// hosted page: each held pick's shots/<id>.md then holds its agent text,
// Picks([its object], html) and a line feed (mode 0600, replaced whole,
// written off the hub lock), written when it is not there yet, when its
// last write failed, or when the pick's public object changed since; a
// pick unchanged since is not serialised again. A write that fails is
// logged "pick <id> markdown not saved: <why>".
task::Co<void> MarkdownWritten(Hub& hub, std::vector<PickRef> picks)
    REQUIRES(hub.mu(), hub_state);

// One Markdown link per pick, "[element #N](target)": every pick's live
// hosted page when all have one, else for each pick its file shots/<id>.md
// once a write of it has landed (MarkdownWritten). A pick whose file is
// not there (not yet written, its write failed, or the pick has left the
// store with its files) gets its chip "[element #N]" alone: the text
// never names a file that is not on disk. Building the links serialises
// no pick.
std::vector<std::string> LinksOf(Hub& hub, const std::vector<PickRef>& picks)
    REQUIRES(hub.mu(), hub_state);

// The links of `picks`, one per line.
std::string AsCopied(Hub& hub, const std::vector<PickRef>& picks)
    REQUIRES(hub.mu(), hub_state);

// The copied text of a finished narration's `text` and `picks`: the text
// with each chip followed by its link target, the links of picks it does
// not mention on lines of their own after it, trimmed.
std::string NarrationText(Hub& hub, std::string_view text,
                          const std::vector<PickRef>& picks)
    REQUIRES(hub.mu(), hub_state);

}  // namespace kst::hub
