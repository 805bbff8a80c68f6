// The name clang's lock analysis knows the hub lock by where no hub is in
// sight: in the records the hub reaches through shared pointers (a
// connection, a pick, a session, a machine, a narration run and a kept
// one, a finished narration, a sign-in).
//
// The hub's own members are GUARDED_BY(rt.mu()), but a record may be held
// by a timer, a coroutine or another record, and nothing in it names the
// hub that owns it. Its hub-state fields are GUARDED_BY(hub_state) instead:
// one abstract capability that stands for "a hub lock is held by this
// thread". Nothing is ever locked through it; the analysis alone sees it.
//   - Hub::AssertHeld() asserts it together with the hub lock, so every
//     task body holds both.
//   - A function that runs under the hub lock says so with
//     REQUIRES(hub.mu(), hub_state); one that only reads records (and has
//     no hub) with REQUIRES(hub_state).
//   - Code that holds neither, such as the call given to Runtime::Block
//     (run with the lock given up), a connection's reader or an outbox's
//     writer, then fails to compile when it touches such a field, as it
//     does for the hub's own members.
// A record's fields that are not hub state (those set once before the
// record is shared, or guarded by a lock of their own) say why they are
// left out.
#pragma once

#include "task/thread_annotations.h"

namespace kst::hub {

class CAPABILITY("hub state") HubStateCapability {};

inline constexpr HubStateCapability hub_state;

}  // namespace kst::hub
