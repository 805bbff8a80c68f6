// The questions a test harness may put to the running app about its hub
// link (see mac/platform/probes.h), each answered as an effect of its
// type:
//
//   {"type": "hubRequest", "op", "params"?}
//       sends the request through the link; answers {"op",
//       "pendingPicks"} once it is sent, and reports {"effect":
//       "hubReply", "op", "result"} or {"effect": "hubReply", "op",
//       "error", "code"?} when its completion runs (before the answer when
//       the request fails at once)
//   {"type": "hub"}
//       the link's state: {"connected", "sessions": [{"id", "label",
//       "harness"}], "browsers", "everything", "pendingPicks", "nextId"}
#pragma once

namespace kst::mac {

// Registers the probes, which ask the app's hub link (Hub::Shared) when
// they are put. Main thread, once.
void AddHubProbes();

}  // namespace kst::mac
