// Picks copied for the user to paste: the Markdown links of picks and
// narrations, and the copy itself.
//
// This build copies without the clipboard stack: a copy's text is made and
// reported, but nothing is put on the system clipboard yet.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "hub/hub.h"
#include "hub/narration_state.h"
#include "hub/picks_state.h"
#include "js/value.h"

namespace kst::hub {

// The text of one copy, built afresh each time it is asked for (a pick's
// hosted link may have gone meanwhile). Called with the hub lock held.
using CopyText = std::function<std::string(Hub&)>;

// Copies `picks` (one pick, or a narration's picks) whose text `t` gives:
// gives each pick a hosted link when it can have one, and returns the copy
// result {viewUrl (one pick with a hosted link), copiedText, label (once
// several copies are stacked)}.
js::Object CopyTo(Hub& hub, const std::vector<PickRef>& picks, CopyText t)
    REQUIRES(hub.mu());

// One Markdown link per pick, "[element #N](target)": every pick's live
// hosted page when all have one, else for each pick the file
// shots/<id>.md, (re)written with the pick's agent text (mode 0600; a
// failed write still gets its link).
std::vector<std::string> LinksOf(Hub& hub, const std::vector<PickRef>& picks)
    REQUIRES(hub.mu());

// The links of `picks`, one per line.
std::string AsCopied(Hub& hub, const std::vector<PickRef>& picks)
    REQUIRES(hub.mu());

// The copied text of a finished narration: its text with each chip
// followed by its link target, the links of picks it does not mention on
// lines of their own after it, trimmed.
std::string NarrationText(Hub& hub, const NarrationDone& done)
    REQUIRES(hub.mu());

}  // namespace kst::hub
