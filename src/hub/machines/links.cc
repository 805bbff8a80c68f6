#include "hub/machines/links.h"

#include <fmt/format.h>

#include <cmath>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "hub/commands.h"
#include "hub/sessions/routing.h"
#include "js/json.h"

namespace kst::hub {
namespace {

// The stored session with the id `id`, when the link `c` carries it.
SessionRef CarriedBy(Hub& hub, const Conn& c, const std::string& id)
    REQUIRES(hub.mu(), hub_state) {
  SessionRef s = hub.sessions.store.Get(id);
  return s && s->peer.get() == &c ? s : nullptr;
}

// The first live link to the machine `key` other than `except` (may be
// null); null when there is none.
ConnRef OtherLink(Hub& hub, const std::string& key, const ConnRef& except)
    REQUIRES(hub.mu(), hub_state) {
  for (const ConnRef& c : hub.conns) {
    if (c != except && c->role == "peer" && c->peer_key == key) return c;
  }
  return nullptr;
}

}  // namespace

std::string PeerName(Hub& hub, const std::string& peer_key,
                     const std::string& name) {
  const std::vector<SessionRef> sessions = hub.sessions.store.All();
  // A machine whose link comes back while its sessions are still listed
  // keeps its name.
  for (const SessionRef& s : sessions) {
    if (s->peer_key == peer_key) return s->host;
  }
  std::set<std::string, std::less<>> taken;
  for (const ConnRef& c : hub.conns) {
    if (c->role == "peer" && c->peer_key != peer_key) taken.insert(c->host);
  }
  for (const SessionRef& s : sessions) {
    if (!s->host.empty()) taken.insert(s->host);
  }
  if (!taken.contains(name)) return name;
  for (int n = 2;; ++n) {
    std::string numbered = fmt::format("{}-{}", name, n);
    if (!taken.contains(numbered)) return numbered;
  }
}

bool PeerTab(Hub& hub, const Conn& c, double n) {
  // No tab is numbered NaN (a missing or odd tabId), and the ordered set
  // would take NaN for its first member.
  if (std::isnan(n)) return false;
  if (c.pick_tabs.contains(n)) return true;
  for (const js::Value& tab : AllTabs(hub)) {
    const js::Object& t = tab.AsObject();
    if (js::Number(t.Get("tabId")) == n &&
        CarriedBy(hub, c, js::Str(t.Get("session")))) {
      return true;
    }
  }
  return false;
}

void SyncPeerTabs(Hub& hub) {
  // Copied: a send never changes the list, but stay clear of iterating
  // hub state while sending.
  const std::vector<ConnRef> conns = hub.conns;
  for (const ConnRef& c : conns) {
    if (c->role != "peer") continue;
    js::Array kept;
    for (const js::Value& tab : AllTabs(hub)) {
      js::Object t = tab.AsObject();
      SessionRef s = CarriedBy(hub, *c, js::Str(t.Get("session")));
      if (!s) continue;
      t.Delete("browser");
      t.Set("session", s->remote_id);
      kept.emplace_back(std::move(t));
    }
    std::string text = js::Stringify(js::Value(kept));
    if (text == c->sent_tabs) continue;
    c->sent_tabs = std::move(text);
    hub.Send(*c, js::NewObject("type", "tabs", "tabs", std::move(kept)));
  }
}

void PeerGone(Hub& hub, const ConnRef& c) {
  EndCommandsOf(hub, c, Error(LinkDown(*c)));
  // A second link to the same machine (ssh and relay at once) takes over.
  const ConnRef other = OtherLink(hub, c->peer_key, c);
  const double now = Now();
  for (const SessionRef& s : hub.sessions.store.All()) {
    if (s->peer != c) continue;
    s->peer = other;
    s->offline_at = now;
  }
  hub.Log("link down", c->host);
}

task::Co<Result<js::Value>> ForwardPick(Hub& hub, SessionRef s,
                                        js::Object msg) {
  const ConnRef link = s->peer;
  if (!link) co_return Failf("the link to {} is down", s->host);
  // The other machine may act on the tab it picked from from now on.
  if (std::optional<double> tab = TabNumber(msg.Get("tabId"))) {
    link->pick_tabs.insert(*tab);
  }
  // Only these travel, in this order whatever the order they came in;
  // what was read of a desktop pick here goes with them. They are taken
  // out of `msg`, not copied: a screenshot's text is moved, once.
  js::Object args = js::NewObject();
  for (const std::string_view key : {"data", "react", "png", "tabId"}) {
    if (msg.Has(key)) args.Set(key, msg.Take(key));
  }
  if (msg.Get("integration").IsObject()) {
    args.Set("integration", msg.Take("integration"));
  }
  args.Set("session", s->remote_id);
  if (msg.Has("narrate")) args.Set("narrate", msg.Take("narrate"));
  Result<js::Value> answer =
      co_await AskBrowser(hub, link, "pick", std::move(args), kPickLimit);
  if (answer) hub.Log("pick", js::Get(*answer, "id"), "->", s->id);
  co_return answer;
}

void DropDeniedSessions(Hub& hub, const std::string& device_id) {
  const std::string key = "d:" + device_id;
  for (const SessionRef& s : hub.sessions.store.All()) {
    if (s->peer_key != key) continue;
    hub.sessions.store.Remove(s->id);
    hub.Log("session -", s->id, s->label, "(denied)");
  }
  BroadcastSessions(hub);
}

bool DropMachineSessions(Hub& hub, const std::string& key,
                         const ConnRef& own_link) {
  if (key.empty()) return false;
  // The latest of the other live links to it (a relay channel from the
  // same device) takes its sessions over.
  ConnRef other;
  for (const ConnRef& c : hub.conns) {
    if (c != own_link && c->role == "peer" && c->peer_key == key) other = c;
  }
  bool removed = false;
  for (const SessionRef& s : hub.sessions.store.All()) {
    if (s->peer_key != key || (s->peer && s->peer != own_link)) continue;
    if (other) {
      s->peer = other;
    } else {
      hub.sessions.store.Remove(s->id);
      removed = true;
    }
  }
  return removed;
}

}  // namespace kst::hub
