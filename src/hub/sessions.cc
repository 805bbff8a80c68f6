#include "hub/sessions.h"

namespace kst::hub {

// This build registers no agent sessions yet: no process is tied to one.
SessionRef EnsureSession(Hub&, const js::Value&) { return nullptr; }

js::Array SessionList(Hub& hub) {
  js::Array list;
  for (const SessionRef& s : hub.sessions.store.All()) {
    list.emplace_back(PublicSession(*s));
  }
  return list;
}

void ReapSessions(Hub&) {}

void RefreshBranches(Hub&) {}

}  // namespace kst::hub
