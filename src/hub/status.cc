/*
 * Builds the status object afresh from the hub's connections, machines, sessions and picks, under
 * the lock its caller holds. Connections are split by role, and one of neither role is listed
 * nowhere, though it still counts as a watcher.
 */
#include "hub/status.h"

#include <unistd.h>

#include <cstdint>

#include "hub/machines.h"

namespace kst::hub {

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
  js::Object status = js::NewObject("pid", static_cast<int64_t>(getpid()),
                                    "browsers", std::move(browsers));
  // Optional keys are left out when empty, while `browsers` and `sessions` stay as empty arrays.
  if (!desktops.empty()) status.Set("desktops", std::move(desktops));
  if (!hub.machines.list.empty()) {
    js::Array machines;
    for (const auto& m : hub.machines.list) {
      machines.emplace_back(PublicMachine(*m));
    }
    status.Set("machines", std::move(machines));
  }
  if (hub.relay) status.Set("relay", hub.relay->Status());
  js::Array sessions;
  for (const SessionRef& s : hub.sessions.store.All()) {
    int64_t watchers = 0;
    // Connections of whatever role count: if two watch session A and one watches nothing, A gets 2
    // and session B gets 0.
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

}  // namespace kst::hub
