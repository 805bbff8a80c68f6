#include "hub/handshake.h"

#include <re2/re2.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <set>
#include <utility>

#include "hub/file_writes.h"
#include "hub/log.h"
#include "hub/machines/links.h"
#include "hub/machines/machines.h"
#include "hub/machines/relay_glue.h"
#include "hub/sessions/routing.h"
#include "hub/sessions/sessions.h"
#include "js/regex.h"
#include "js/strings.h"

namespace kst::hub {
namespace {

// Display names of linked machines are kept short.
constexpr int64_t kPeerNameUnits = 64;

// The first browser of this machine marks the home: the relay tells the
// user's other machines that this one has a browser. Written by the hub's
// file writer, so that a home disk that stalls holds up no hello.
void NoteBrowserSeen(Hub& hub) REQUIRES(hub.mu(), hub_state) {
  std::string path = BrowserSeenPath(hub);
  // Asked once: a browser that says hello while the mark waits for the
  // disk leaves it as it is.
  if (PendingWrite(hub, path)) return;
  struct stat st;
  if (stat(path.c_str(), &st) == 0) return;
  std::string stamp = TimeStamp(std::chrono::system_clock::now()) + "\n";
  const task::Future written =
      WriteFileLater(hub, path, std::move(stamp), AtomicWrite{.mode = 0600});
  hub.rt.When(written, [&hub, written] {
    hub.AssertHeld();
    if (Result<js::Value> done = hub.rt.Wait(written); !done) {
      hub.Log("hub error", done.error().message());
    }
    if (hub.relay) hub.relay->Refresh();
  });
}

// Makes sure of the sessions of the agent processes that the browser says
// own its tabs, so that a hub that has restarted knows them again.
task::Co<void> EnsureOwners(Hub& hub, js::Value owners)
    REQUIRES(hub.mu(), hub_state) {
  if (!owners.IsObject()) co_return;
  static const std::unique_ptr<RE2> kSessionId = js::MustCompile(R"(s_(\d+))");
  std::set<std::string, std::less<>> seen;
  const js::Object& o = owners.AsObject();
  for (const std::string& key : o.Keys()) {
    std::string owner = js::Str(o.Get(key));
    if (!seen.insert(owner).second) continue;
    std::string pid;
    if (RE2::FullMatch(owner, *kSessionId, &pid)) {
      (void)co_await EnsureSession(hub, js::Value(pid));
    }
  }
}

js::Value SessionsReply(Hub& hub, const Conn& c) REQUIRES(hub.mu(), hub_state) {
  return js::NewObject("sessions", SessionsFor(hub, c), "version",
                       hub.version());
}

task::Co<js::Value> HelloBrowser(Hub& hub, ConnRef c, js::Object m)
    REQUIRES(hub.mu(), hub_state) {
  c->role = "browser";
  c->id = "b" + std::to_string(c->seq);
  c->tabs = TabList(m.Get("tabs"));
  c->last_active = Now();
  c->uplink = js::Truthy(m.Get("uplink"));
  if (!c->uplink) {
    NoteBrowserSeen(hub);
    hub.rt.Later([&hub, c] {
      hub.AssertHeld();
      hub.Send(*c, LinkRequestsPush(hub));
    });
  }
  co_await EnsureOwners(hub, m.Get("owners"));
  hub.Log("browser connected", c->id);
  TellDesktops(hub);
  hub.rt.Later([&hub] {
    hub.AssertHeld();
    BroadcastSessions(hub);
    SyncPeerTabs(hub);
  });
  co_return SessionsReply(hub, *c);
}

js::Value HelloDesktop(Hub& hub, const ConnRef& c)
    REQUIRES(hub.mu(), hub_state) {
  c->role = "desktop";
  c->id = "d" + std::to_string(c->seq);
  c->last_active = Now();
  hub.Log("mac app connected", c->id);
  return SessionsReply(hub, *c);
}

js::Value HelloPeer(Hub& hub, const ConnRef& c, const js::Object& m)
    REQUIRES(hub.mu(), hub_state) {
  // From here on the rules of linked connections hold for it.
  if (c->peer_key.empty()) c->peer_key = "c" + std::to_string(c->seq);
  // An ssh link and a relay link from the same hub share one key. A hub
  // that gives no device id keeps its link's own key: "undefined" would
  // make all such hubs one machine.
  const js::Value& device = m.Get("device");
  if (c->ssh && js::Truthy(device)) c->peer_key = "d:" + js::Str(device);
  c->role = "peer";
  c->id = "p" + std::to_string(c->seq);
  c->version = js::Str(m.Get("version"));
  std::string name = c->name;
  if (name.empty()) {
    name = js::Truthy(m.Get("host")) ? js::Str(m.Get("host")) : "remote";
  }
  c->host = PeerName(hub, c->peer_key, PeerStem(name));
  c->pick_tabs.clear();
  hub.Log("link up", c->host);
  MachineLinked(hub, c);
  hub.rt.Later([&hub] {
    hub.AssertHeld();
    SyncPeerTabs(hub);
  });
  return js::NewObject("linked", true);
}

}  // namespace

js::Array TabList(const js::Value& tabs) {
  return tabs.IsArray() ? tabs.AsArray() : js::Array{};
}

task::Co<js::Value> Handshake(Hub& hub, ConnRef c, js::Object m) {
  const js::Value& role = m.Get("role");
  const std::string r = role.IsString() ? role.AsString() : "";
  if (r == "browser") co_return co_await HelloBrowser(hub, c, m);
  if (r == "desktop") co_return HelloDesktop(hub, c);
  if (r == "peer") co_return HelloPeer(hub, c, m);
  co_return SessionsReply(hub, *c);
}

std::string PeerStem(const std::string& proposed) {
  static const std::unique_ptr<RE2> kOdd = js::MustCompile(R"([^\w.-]+)");
  std::string stem = proposed;
  RE2::GlobalReplace(&stem, *kOdd, "-");
  stem = js::Slice(stem, 0, kPeerNameUnits);
  return stem.empty() ? "remote" : stem;
}

}  // namespace kst::hub
