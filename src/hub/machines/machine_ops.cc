/*
 * Mirrors the session lists of linked hubs into this hub's registry, lets those hubs use the local
 * browser, and serves the user's requests to link, allow and remove machines. A report stores each
 * session under "<host>/<remote id>" with the connection that carries it. A later browser request
 * is checked against that record, so a hub has to report a session before it can open a page for
 * it. Handlers that wait on a browser or on a change of the machine list are coroutines; the rest
 * answer at once.
 */
#include "hub/machines/machine_ops.h"

#include <cmath>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "hub/commands.h"
#include "hub/machines/links.h"
#include "hub/machines/machines.h"
#include "hub/sessions/routing.h"
#include "hub/sessions/sessions.h"
#include "js/strings.h"
#include "machines/host.h"

namespace kst::hub {
namespace {

// A key's value as text, or the empty text when it is not truthy.
std::string TextOr(const js::Object& o, std::string_view key) {
  // js::Str turns a missing value into the text "undefined", so absent and other falsy values are
  // caught first.
  const js::Value& v = o.Get(key);
  return js::Truthy(v) ? js::Str(v) : std::string();
}

// Takes one entry of a linked machine's session list into the registry;
// returns the local id of the session.
std::string TakeRemoteSession(Hub& hub, const ConnRef& c,
                              const js::Object& entry)
    REQUIRES(hub.mu(), hub_state) {
  const std::string& remote_id = entry.Get("id").AsString();
  const std::string id = c->host + "/" + remote_id;
  const std::string announced =
      (js::Truthy(entry.Get("label")) ? js::Str(entry.Get("label"))
                                      : remote_id) +
      " (" + c->host + ")";
  // A number sent as text is accepted: "1700000000000" is stored as 1700000000000, while "soon" or
  // a missing time gives NaN and is stored as 0.
  double prompt_at = js::Number(entry.Get("lastPromptAt"));
  if (std::isnan(prompt_at)) prompt_at = 0;
  const std::string prompt = TextOr(entry, "lastPrompt");
  const std::string branch = TextOr(entry, "branch");
  const std::string cwd = TextOr(entry, "cwd");

  if (SessionRef s = hub.sessions.store.Get(id)) {
    s->last_prompt = prompt;
    s->last_prompt_at = prompt_at;
    s->branch = branch;
    s->peer = c;
    s->last_seen = Now();
    if (!cwd.empty()) s->cwd = cwd;
    // remote_label holds the label as announced, before UniqueLabel may number it. Comparing with
    // s->label instead would see a change in each report for a session shown as "claude (mini)
    // #2". The project is derived anew in this branch, not for a changed cwd alone.
    if (announced != s->remote_label) {
      s->remote_label = announced;
      s->project = PathBase(s->cwd);
      if (s->project.empty()) s->project = s->harness;
      s->label = UniqueLabel(hub, announced, s.get());
    }
    return id;
  }
  auto s = std::make_shared<Session>();
  s->id = id;
  s->harness = TextOr(entry, "harness");
  if (s->harness.empty()) s->harness = "agent";
  s->cwd = cwd;
  s->branch = branch;
  s->host = c->host;
  s->peer_key = c->peer_key;
  s->remote_id = remote_id;
  s->peer = c;
  s->remote_label = announced;
  s->last_prompt = prompt;
  s->last_prompt_at = prompt_at;
  AddSession(hub, std::move(s), announced);
  return id;
}

}  // namespace

Result<js::Value> OpPeerSessions(Hub& hub, const ConnRef& c,
                                 const js::Object& m) {
  if (c->role != "peer") return Fail("peer_sessions is for linked hubs");
  // While an ssh link to the same machine is up, its word counts; a relay
  // link's would only repeat it.
  if (!c->ssh) {
    for (const ConnRef& o : hub.conns) {
      if (o != c && o->role == "peer" && o->ssh && o->peer_key == c->peer_key) {
        return js::Value(true);
      }
    }
  }
  std::set<std::string, std::less<>> listed;
  for (const js::Value& entry : js::Arr(m.Get("sessions"))) {
    if (!entry.IsObject() || !entry.AsObject().Get("id").IsString()) continue;
    listed.insert(TakeRemoteSession(hub, c, entry.AsObject()));
  }
  for (const SessionRef& s : hub.sessions.store.All()) {
    // Matched by peer key, not by host: a machine that reports over a link with another name also
    // clears what it had registered under the earlier one.
    if (s->peer_key != c->peer_key || listed.contains(s->id)) continue;
    hub.sessions.store.Remove(s->id);
    hub.Log("session -", s->id, s->label);
  }
  BroadcastSessions(hub);
  SyncPeerTabs(hub);
  return js::Value(true);
}

task::Co<Result<js::Value>> OpPeerCmd(Hub& hub, ConnRef c, js::Object m) {
  if (c->role != "peer") co_return Fail("peer_cmd is for linked hubs");
  const std::string cmd = js::Str(m.Get("cmd"));
  task::Runtime::Duration limit;
  if (cmd == "snapshot") {
    limit = kSnapshotLimit;
  } else if (cmd == "shot" || cmd == "open") {
    limit = kCommandLimit;
  } else {
    co_return Failf("unknown command {}", cmd);
  }
  js::Object args = m.Clone();
  for (std::string_view key : {"op", "id", "cmd"}) args.Delete(key);

  ConnRef browser;
  if (cmd == "open") {
    if (Status url = CheckAddress(m.Get("url")); !url) {
      co_return std::unexpected(std::move(url.error()));
    }
    const std::string id = c->host + "/" + js::Str(m.Get("session"));
    SessionRef s = hub.sessions.store.Get(id);
    // The id is built from this link's own host, and the session must be carried by this very
    // connection; one that is offline or has moved to another link is refused.
    if (!s || s->peer != c) {
      co_return Fail("no agent session found for this process");
    }
    args.Set("session", id);
    browser = BrowserFor(hub, js::Value(), id, nullptr, true);
  } else {
    const js::Value& tab = m.Get("tabId");
    // A missing tabId becomes NaN, which matches no tab. Text such as "5" is compared as 5, yet
    // travels to the browser as it was sent.
    if (!PeerTab(hub, *c, js::Number(tab))) {
      co_return Failf("tab {} isn't assigned to a session on {}", js::Str(tab),
                      c->host);
    }
    browser = BrowserFor(hub, tab, "", nullptr, true);
  }
  if (!browser) co_return Fail("browser extension is not connected");
  co_return co_await AskBrowser(hub, browser, cmd, args, limit);
}

Result<js::Value> OpLinkAnswer(Hub& hub, const ConnRef&, const js::Object& m) {
  if (!hub.relay) return Fail("the relay is off");
  // A missing `allow` is not truthy and so reads as a denial.
  Result<js::Object> answer =
      hub.relay->Answer(js::Str(m.Get("device")), js::Truthy(m.Get("allow")));
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (!js::Truthy(answer->Get("allowed"))) {
    DropDeniedSessions(hub, js::Str(answer->Get("id")));
  }
  return js::Value(*answer);
}

Result<js::Value> OpMachines(Hub& hub, const ConnRef&, const js::Object&) {
  RefreshFound(hub);
  return js::Value(MachinesInfo(hub));
}

task::Co<Result<js::Value>> OpMachineConnect(Hub& hub, ConnRef, js::Object m) {
  const js::Value& given = m.Get("host");
  // A missing host must end up empty here, since js::Str alone would give "undefined", which could
  // pass for a host name.
  const std::string host =
      js::Trim(js::Truthy(given) ? js::Str(given) : std::string());
  if (!machines::ValidHost(host)) {
    co_return Fail(
        "give the machine as you'd ssh to it: a host from ~/.ssh/config, "
        "user@host or a Tailscale name");
  }
  std::shared_ptr<Machine> machine = FindMachine(hub, host);
  if (!machine) {
    // A machine that is not on disk would be gone at the next start: it is
    // answered as an error and not linked, as a setting that was not
    // stored is.
    Result<std::shared_ptr<Machine>> added = co_await AddMachine(hub, host);
    if (!added) co_return std::unexpected(std::move(added.error()));
    machine = std::move(*added);
  }
  if (machine->state == "error" || machine->state.empty()) {
    machine->state = "connecting";
    machine->fail = {};
    MachinesChanged(hub);
  }
  // Sent in whatever state the machine is: Wake keeps one pending wake-up, so a loop not waiting
  // yet finds it at its next wait unless it is dropped first.
  machine->wake->Send();
  SyncMachines(hub);
  co_return js::Value(PublicMachine(hub, *machine));
}

task::Co<Result<js::Value>> OpMachineRemove(Hub& hub, ConnRef, js::Object m) {
  Result<std::shared_ptr<Machine>> removed =
      co_await RemoveMachine(hub, js::Str(m.Get("host")));
  if (!removed) co_return std::unexpected(std::move(removed.error()));
  const std::shared_ptr<Machine> machine = std::move(*removed);
  if (!machine) co_return js::Value(false);
  // False also when the sessions moved to another live link; the list is then not broadcast. The
  // connection is read after the wait above, since it may have changed meanwhile.
  if (DropMachineSessions(hub, machine->key, machine->conn)) {
    BroadcastSessions(hub);
  }
  MachinesChanged(hub);
  co_return js::Value(true);
}

}  // namespace kst::hub
