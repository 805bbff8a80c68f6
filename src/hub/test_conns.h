// For tests: raw client connections to a TestHub together with the hub's
// record of each, and fake agent processes.
#pragma once

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/subprocess.h"
#include "hub/socket.h"
#include "hub/test_hub.h"
#include "js/json.h"
#include "proc/harness.h"
#include "proc/process.h"
#include "testkit/background.h"

namespace kst::hub {

// One connection seen from both ends.
struct TestConn {
  std::unique_ptr<testkit::LineClient> client;
  ConnRef conn;
};

// Connects to `t` and waits until the hub has registered the connection.
// REQUIRES: no other connection is being made meanwhile, links to other
// machines apart.
inline TestConn ConnectConn(TestHub& t) {
  // Held, so that no connection made later can take the place of one of
  // them; a count would be fooled by a link that ends as this one comes.
  std::vector<ConnRef> before;
  t.Task([&] {
    t.hub().AssertHeld();
    before = t.hub().conns;
  });
  TestConn tc{t.Connect(), nullptr};
  const bool registered = testkit::WaitUntil([&] {
    t.Task([&] {
      t.hub().AssertHeld();
      for (const ConnRef& c : t.hub().conns) {
        if (!c->ssh && std::ranges::find(before, c) == before.end()) {
          tc.conn = c;
        }
      }
    });
    return tc.conn != nullptr;
  });
  if (!registered) std::abort();
  return tc;
}

// A connection handed to the hub by a link to another machine (over a
// socketpair), with its peer key; `ssh` and `name` as an ssh link sets
// them.
inline TestConn LinkConn(TestHub& t, const std::string& peer_key,
                         bool ssh = false, const std::string& name = "") {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    std::abort();
  }
  TestConn tc{testkit::LineClient::FromFd(fds[1]), nullptr};
  t.Task([&] {
    t.hub().AssertHeld();
    tc.conn =
        t.hub().OnConnection(std::make_shared<SocketStream>(fds[0]), peer_key);
    tc.conn->ssh = ssh;
    tc.conn->name = name;
  });
  return tc;
}

// A connection that the hub takes for a browser (uplink or not), a
// desktop or a client, with the id its role gives and `last_active`.
inline TestConn ConnectAs(TestHub& t, const std::string& role,
                          double last_active = 0, bool uplink = false) {
  TestConn tc = ConnectConn(t);
  t.Task([&] {
    t.hub().AssertHeld();
    Conn& c = *tc.conn;
    c.role = role;
    if (role != "client") c.id = role.substr(0, 1) + std::to_string(c.seq);
    c.last_active = last_active;
    c.uplink = uplink;
  });
  return tc;
}

// `c`'s id, read under the hub lock.
inline std::string IdOf(TestHub& t, const ConnRef& c) {
  std::string id;
  t.Task([&] {
    t.hub().AssertHeld();
    id = c->id;
  });
  return id;
}

// A session record of a claude agent: a remote one of `host` (keyed
// "d:<host>"), or with an empty host a local one working in /x/app.
inline SessionRef TestSession(const std::string& id,
                              const std::string& host = "")
    REQUIRES(hub_state) {
  auto s = std::make_shared<Session>();
  s->id = id;
  s->harness = "claude";
  s->host = host;
  if (host.empty()) {
    s->cwd = "/x/app";
  } else {
    s->peer_key = "d:" + host;
  }
  return s;
}

// Sends `request` and returns the reply to it (the line whose replyTo is
// its id); pushes that come first go to `pushes` by type when given.
inline js::Value Ask(testkit::LineClient& client, const std::string& request,
                     std::map<std::string, js::Value>* pushes = nullptr) {
  // Sent compact: a request written over several lines is still one.
  const js::Value parsed = *js::Parse(request);
  const js::Value id = js::Get(parsed, "id");
  client.SendValue(parsed);
  for (;;) {
    js::Value line = client.ReadValue();
    if (line.IsUndefined()) return line;
    if (js::Get(line, "replyTo") == id) return line;
    if (pushes) (*pushes)[js::Str(js::Get(line, "type"))] = line;
  }
}

// The reply to `request` as compact JSON.
inline std::string ReplyJson(testkit::LineClient& client,
                             const std::string& request) {
  return js::Stringify(Ask(client, request));
}

// A process that the hub takes for an agent named `name` working in
// `dir`: a sleep started as <dir>/<name>. Waits until it looks so.
inline Subprocess FakeAgent(const std::string& dir,
                            const std::string& name = "claude") {
  Subprocess p =
      testkit::StartBash("exec -a '" + dir + "/" + name + "' sleep 60", dir);
  const bool ready = testkit::WaitUntil([&] {
    return proc::HarnessName(p.pid()) == name &&
           !proc::ProcessCwd(p.pid()).empty();
  });
  if (!ready) std::abort();
  return p;
}

}  // namespace kst::hub
