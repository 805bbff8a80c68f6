#include "hub/core_ops.h"

#include <unistd.h>

#include <chrono>
#include <cstdint>

#include "hub/clock.h"
#include "hub/handshake.h"
#include "hub/machines/links.h"
#include "hub/machines/machines.h"
#include "hub/sessions/sessions.h"

namespace kst::hub {

// How long the process lives after answering shutdown, so that the answer
// leaves first.
constexpr std::chrono::milliseconds kShutdownDelay{50};

task::Co<Result<js::Value>> OpHello(Hub& hub, ConnRef c, js::Object m) {
  co_return co_await Handshake(hub, std::move(c), std::move(m));
}

task::Co<Result<js::Value>> OpEnsure(Hub& hub, ConnRef, js::Object m) {
  SessionRef s = co_await EnsureSession(hub, m.Get("pid"));
  if (!s) co_return js::Value(js::null);
  co_return js::Value(PublicSession(*s));
}

Result<js::Value> OpSessions(Hub& hub, const ConnRef&, const js::Object&) {
  return js::Value(SessionList(hub));
}

Result<js::Value> OpStatus(Hub& hub, const ConnRef&, const js::Object&) {
  js::Array browsers;
  js::Array desktops;
  for (const ConnRef& c : hub.conns) {
    if (c->role == "browser") {
      js::Object b = js::NewObject("id", c->id, "tabs", c->tabs.size());
      if (c->uplink) b.Set("uplink", true);
      browsers.emplace_back(std::move(b));
    } else if (c->role == "desktop") {
      desktops.emplace_back(c->id);
    }
  }
  // Asked once: a system call on every status request cost the round
  // trip a good part of what the hub adds to the socket's own time.
  static const int64_t pid = getpid();
  // Every status has four members, which NewObject has room for: the
  // common answer is built without its member list growing.
  static_assert(js::kNewObjectRoom >= 4);
  js::Object status = js::NewObject();
  status.Set("pid", pid);
  status.Set("browsers", std::move(browsers));
  if (!desktops.empty()) status.Set("desktops", std::move(desktops));
  if (!hub.machines.list.empty()) {
    js::Array machines;
    for (const auto& m : hub.machines.list) {
      machines.emplace_back(PublicMachine(hub, *m));
    }
    status.Set("machines", std::move(machines));
  }
  if (hub.relay) status.Set("relay", hub.relay->Status());
  js::Array sessions;
  for (const SessionRef& s : hub.sessions.store.All()) {
    int64_t watchers = 0;
    for (const ConnRef& c : hub.conns) {
      if (c->watch == s->id) ++watchers;
    }
    js::Object view = PublicSession(*s);
    view.Set("watchers", watchers);
    sessions.emplace_back(std::move(view));
  }
  status.Set("sessions", std::move(sessions));
  status.Set("picks", static_cast<int64_t>(hub.picks.store.size()));
  return js::Value(std::move(status));
}

Result<js::Value> OpTabsUpdate(Hub& hub, const ConnRef& c,
                               const js::Object& m) {
  c->tabs = TabList(m.Get("tabs"));
  c->last_active = Now();
  SyncPeerTabs(hub);
  return js::Value(true);
}

Result<js::Value> OpShutdown(Hub& hub, const ConnRef&, const js::Object&) {
  if (hub.relay) hub.relay->Stop("off");
  hub.rt.After(kShutdownDelay, [&hub] {
    hub.AssertHeld();
    hub.Exit(0);
  });
  return js::Value(true);
}

}  // namespace kst::hub
