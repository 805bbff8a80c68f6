// The pick texts offered to outside callers of `kst __bridge`.
#pragma once

namespace kst::format {

// Registers the module format.js: formatPick, formatPicks, pickContext,
// pickSummary, kstCmd and NEEDS_ID, each giving exactly the text the hub,
// the hook and the command line write. None of the first four fails:
// arguments of the wrong kind fall back to defaults. Start-up only.
void RegisterModule();

}  // namespace kst::format
