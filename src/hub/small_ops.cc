#include "hub/small_ops.h"

#include <chrono>

#include "hub/sessions.h"

namespace kst::hub {

// How long the process lives after answering shutdown, so that the answer
// leaves first.
constexpr std::chrono::milliseconds kShutdownDelay{50};

Result<js::Value> OpEnsure(Hub& hub, const ConnRef&, const js::Object& m) {
  SessionRef s = EnsureSession(hub, m.Get("pid"));
  if (!s) return js::Value(js::null);
  return js::Value(PublicSession(*s));
}

Result<js::Value> OpSessions(Hub& hub, const ConnRef&, const js::Object&) {
  return js::Value(SessionList(hub));
}

Result<js::Value> OpShutdown(Hub& hub, const ConnRef&, const js::Object&) {
  hub.rt.After(kShutdownDelay, [&hub] {
    hub.AssertHeld();
    hub.Exit(0);
  });
  return js::Value(true);
}

}  // namespace kst::hub
