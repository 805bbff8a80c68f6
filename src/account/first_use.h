// Install attribution: the one event that says this install was used.
#pragma once

namespace kst::account {

// Sends the one-time first-use event unless it was sent before, counting
// is switched off, or a recent failure holds it back. No result; nothing
// waits for it. May block on the network: run it as a task of its own.
void NoteFirstUse();

}  // namespace kst::account
