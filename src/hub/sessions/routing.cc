#include "hub/sessions/routing.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <utility>

#include "hub/machines/machines.h"
#include "hub/sessions/sessions.h"
#include "js/json.h"

namespace kst::hub {
namespace {

std::vector<ConnRef> Browsers(Hub& hub) REQUIRES(hub.mu(), hub_state) {
  std::vector<ConnRef> browsers;
  for (const ConnRef& c : hub.conns) {
    if (c->role == "browser") browsers.push_back(c);
  }
  return browsers;
}

// Whether one of `c`'s tab entries passes `match`.
bool HoldsTab(const Conn& c,
              const std::function<bool(const js::Object&)>& match)
    REQUIRES(hub_state) {
  return std::ranges::any_of(c.tabs, [&](const js::Value& tab) {
    return tab.IsObject() && match(tab.AsObject());
  });
}

bool IsTab(const js::Object& tab, double n) {
  return js::Number(tab.Get("tabId")) == n;
}

bool IsOf(const js::Object& tab, const std::string& session) {
  const js::Value& owner = tab.Get("session");
  return owner.IsString() && owner.AsString() == session;
}

// The first connection of `first`, then of `then`, that holds a tab entry
// passing `match`; null when none does.
ConnRef FirstHolding(const std::vector<ConnRef>& first,
                     const std::vector<ConnRef>& then,
                     const std::function<bool(const js::Object&)>& match)
    REQUIRES(hub_state) {
  for (const std::vector<ConnRef>* list : {&first, &then}) {
    for (const ConnRef& c : *list) {
      if (HoldsTab(*c, match)) return c;
    }
  }
  return nullptr;
}

}  // namespace

std::vector<ConnRef> ByActivity(std::vector<ConnRef> conns) {
  // Stable by the connection order: equal times keep it.
  std::vector<std::pair<double, size_t>> order;
  for (size_t i = 0; i < conns.size(); ++i) {
    order.emplace_back(-conns[i]->last_active, i);
  }
  std::ranges::sort(order);
  std::vector<ConnRef> sorted;
  for (const auto& [minus_active, i] : order) sorted.push_back(conns[i]);
  return sorted;
}

ConnRef ActiveBrowser(Hub& hub) {
  std::vector<ConnRef> browsers = ByActivity(Browsers(hub));
  return browsers.empty() ? nullptr : browsers.front();
}

std::optional<double> TabNumber(const js::Value& v) {
  if (v.IsUndefined() || v.IsNull()) return std::nullopt;
  const double n = js::Number(v);
  if (std::isnan(n)) return std::nullopt;
  return n;
}

ConnRef BrowserFor(Hub& hub, const js::Value& tab, const std::string& session,
                   const ConnRef& prefer, bool local_only) {
  const std::vector<ConnRef> all = ByActivity(Browsers(hub));
  const bool uplinks = std::ranges::any_of(
      all, [](const ConnRef& c) REQUIRES(hub_state) { return c->uplink; });
  if (!uplinks && all.size() <= 1) {
    return all.empty() ? nullptr : all.front();
  }
  // Several local browsers and no uplink go through the same search as
  // below (with every browser local): a tab id names a tab only within its
  // own browser, so the most recently active one may well not hold it.
  std::vector<ConnRef> local;
  for (const ConnRef& c : all) {
    if (!c->uplink) local.push_back(c);
  }
  const std::vector<ConnRef>& pool = local_only ? local : all;

  if (prefer && std::ranges::find(pool, prefer) != pool.end()) return prefer;
  if (std::optional<double> n = TabNumber(tab)) {
    if (!session.empty()) {
      if (ConnRef c = FirstHolding(local, pool, [&](const js::Object& t) {
            return IsTab(t, *n) && IsOf(t, session);
          })) {
        return c;
      }
    }
    if (ConnRef c = FirstHolding(
            local, pool, [&](const js::Object& t) { return IsTab(t, *n); })) {
      return c;
    }
  }
  if (uplinks && !session.empty()) {
    if (ConnRef c = FirstHolding(local, pool, [&](const js::Object& t) {
          return IsOf(t, session);
        })) {
      return c;
    }
  }
  if (!local.empty()) return local.front();
  return pool.empty() ? nullptr : pool.front();
}

js::Array AllTabs(Hub& hub) {
  js::Array tabs;
  for (const ConnRef& c : hub.conns) {
    if (c->role != "browser") continue;
    for (const js::Value& tab : c->tabs) {
      if (!tab.IsObject()) continue;
      js::Object copy = tab.AsObject().Clone();
      copy.Set("browser", c->id);
      tabs.emplace_back(std::move(copy));
    }
  }
  return tabs;
}

void TellDesktops(Hub& hub) {
  int64_t count = 0;
  for (const ConnRef& c : hub.conns) {
    if (c->role == "browser" && !c->uplink) ++count;
  }
  const js::Value push = js::NewObject("type", "browsers", "count", count);
  for (const ConnRef& c : hub.conns) {
    if (c->role == "desktop") hub.Send(*c, push);
  }
}

js::Array SessionsFor(Hub& hub, const Conn& c) {
  if (!c.uplink) return SessionList(hub);
  js::Array list;
  for (const SessionRef& s : hub.sessions.store.All()) {
    if (s->host.empty()) list.emplace_back(PublicSession(*s));
  }
  return list;
}

void BroadcastSessions(Hub& hub) {
  const js::Value push =
      js::NewObject("type", "sessions", "sessions", SessionList(hub));
  for (const ConnRef& c : hub.conns) {
    if (c->role != "browser") continue;
    if (!c->uplink) {
      hub.Send(*c, push);
      continue;
    }
    // Over a link only real changes travel. The text is kept before the
    // send, so a lost write is not retried until the list changes.
    const js::Value own =
        js::NewObject("type", "sessions", "sessions", SessionsFor(hub, *c));
    std::string text = js::Stringify(own);
    if (text == c->sent_sessions) continue;
    c->sent_sessions = std::move(text);
    hub.Send(*c, own);
  }
  for (const ConnRef& c : hub.conns) {
    if (c->role == "desktop") hub.Send(*c, push);
  }
  // The machines' session counts follow.
  MachinesChanged(hub);
}

}  // namespace kst::hub
