// The hook's chip rule offered to outside callers of `kst __bridge`.
#pragma once

namespace kst::hook {

// Registers the module hook.js: chipIds(text), the ids ChipIDs finds.
// Start-up only.
void RegisterModule();

}  // namespace kst::hook
