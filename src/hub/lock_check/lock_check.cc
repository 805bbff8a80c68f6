// Hub state written where the hub lock is not held: with
// KST_LOCK_CHECK_REFUSED defined, each function at the end makes one write
// that clang's lock analysis must refuse, and lock_check.cmake expects
// exactly those refusals; without it, the same writes made under the lock
// must compile clean. The records matter most: nothing in them names their
// hub, so only their GUARDED_BY(hub_state) lets the analysis see them.
#include <memory>
#include <thread>

#include "hub/hub.h"

namespace kst::hub {

// Under the lock: what a function that requires it may do, a blocking
// call's own work apart.
void Required(Hub& hub, const ConnRef& c, const PickRef& pick,
              const SessionRef& s, const std::shared_ptr<Machine>& m,
              const NarrationRunRef& run, const std::shared_ptr<Login>& login)
    REQUIRES(hub.mu(), hub_state) {
  hub.rt.Block([] {});
  ++hub.picks.seq;
  c->last_active = 1;
  c->pick_tabs.insert(3);
  pick->snapshot = js::Value(true);
  s->last_seen = 1;
  m->state = "connected";
  run->locked = true;
  login->state = "done";
}

// ... and what a task body may do once it has asserted it.
void TaskBody(Hub& hub, const ConnRef& c, const PickRef& pick,
              const SessionRef& s) {
  hub.AssertHeld();
  c->last_active = 1;
  pick->snapshot = js::Value(true);
  s->peer = c;
}

#if defined(KST_LOCK_CHECK_REFUSED)
// The call given to Block runs with the lock given up.
void ConnInBlock(Hub& hub, const ConnRef& c) REQUIRES(hub.mu(), hub_state) {
  hub.rt.Block([&] { c->last_active = 1; });
}

void HubMemberInBlock(Hub& hub) REQUIRES(hub.mu(), hub_state) {
  hub.rt.Block([&] { ++hub.picks.seq; });
}

// Holding the hub's mutex alone says nothing about the records.
void ConnWithoutHubState(Hub& hub, Conn& c) REQUIRES(hub.mu()) {
  c.last_active = 1;
}

// A connection's reader holds no lock.
void LinkOnItsReader(const ConnRef& link) { link->pick_tabs.insert(3); }

// A pick's snapshot is saved with the lock given up; its outcome is not.
void PickInBlock(Hub& hub, const PickRef& pick) REQUIRES(hub.mu(), hub_state) {
  hub.rt.Block([&] { pick->snapshot = js::Value(true); });
}

// A thread of its own holds no lock, whatever its starter held.
void SessionOnAThread(const SessionRef& s) REQUIRES(hub_state) {
  std::thread([s] { s->last_seen = 1; }).join();
}

// A machine's link loop waits with the lock given up.
void MachineInBlock(Hub& hub, const std::shared_ptr<Machine>& m)
    REQUIRES(hub.mu(), hub_state) {
  hub.rt.Block([&] { m->state = "connected"; });
}

// Nor does a connection's reader hold it for the narration run it started.
void NarrationOnItsReader(const NarrationRunRef& run) { run->locked = true; }

// A sign-in's poll runs on a thread of its own.
void SignInOnItsPoll(const std::shared_ptr<Login>& login) REQUIRES(hub_state) {
  std::thread([login] { login->state = "done"; }).join();
}

#endif

}  // namespace kst::hub
