/*
 * Passes text frames between WebSocket connections that share an account. The server calls Serve
 * for a connection; it checks the bearer key, upgrades, lists the connection in conns_ and feeds
 * what it reads to OnFrame until reading ends. A device can be addressed only after its "hi"
 * frame. Deliver, SendRaw and Close let a test act on the same list from outside. mu_ guards all
 * of this and is held while sending, because a listed peer pointer is what keeps a send valid.
 */
#include "testkit/relay_server.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "js/json.h"
#include "js/value.h"

namespace kst::testkit {

struct RelayServer::Conn {
  WsPeer* peer = nullptr;  // valid while the connection is in conns_
  std::string account;
  // Until this is set, device holds only defaults, and the connection is passed over both as
  // sender and as recipient.
  bool said_hello = false;
  Device device;
};

namespace {

js::Value DeviceValue(const RelayServer::Device& d) {
  return js::Value(js::NewObject("id", d.id, "host", d.host, "pub", d.pub,
                                 "browser", d.browser));
}

}  // namespace

RelayServer::RelayServer()
    : server_(std::make_unique<WsServer>(
          false, [this](WsPeer& peer, const WsServer::Request& req) {
            Serve(peer, req);
          })) {}

RelayServer::~RelayServer() {
  {
    // Setting closing_ and shutting down the listed peers under one lock leaves no gap: a
    // connection is either listed and shut down here, or finds closing_ set in Serve. The lock is
    // released before the reset, because handlers on their way out need it to unlist themselves.
    task::MutexLock lock(&mu_);
    closing_ = true;
    for (const auto& c : conns_) c->peer->Shutdown();
  }
  server_.reset();
}

std::string RelayServer::Url() const { return server_->Url("/v1/connect"); }

void RelayServer::AddKey(const std::string& key, const std::string& account) {
  task::MutexLock lock(&mu_);
  accounts_[key] = account;
}

std::vector<std::string> RelayServer::Attempts() {
  task::MutexLock lock(&mu_);
  return attempts_;
}

std::vector<RelayServer::Envelope> RelayServer::Envelopes() {
  task::MutexLock lock(&mu_);
  return envelopes_;
}

std::vector<RelayServer::Device> RelayServer::Devices() {
  task::MutexLock lock(&mu_);
  std::vector<Device> out;
  for (const auto& c : conns_) {
    if (c->said_hello) out.push_back(c->device);
  }
  return out;
}

bool RelayServer::WaitFor(const std::function<bool(RelayServer&)>& condition,
                          std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Called without mu_ held, so the condition can use Envelopes(), Devices() and the other
    // locking methods. It is tested at least once, even with a limit of zero.
    if (condition(*this)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void RelayServer::Hold(std::function<bool(const Envelope&)> hold) {
  task::MutexLock lock(&mu_);
  hold_ = std::move(hold);
}

void RelayServer::SendLocked(Conn& c, const std::string& frame) {
  c.peer->Send(ServerFrame(1, frame));
}

bool RelayServer::Deliver(const std::string& from, const std::string& to,
                          const std::string& d) {
  // Builds the same frame as OnFrame but goes around envelopes_ and hold_, so an envelope held
  // back earlier can be passed on without being recorded or held again.
  return SendRaw(to, js::Stringify(js::Value(
                         js::NewObject("t", "from", "from", from, "d", d))));
}

bool RelayServer::SendRaw(const std::string& to, const std::string& frame) {
  task::MutexLock lock(&mu_);
  // Ids are matched across accounts, unlike in OnFrame, and only the first match gets the frame.
  for (const auto& c : conns_) {
    if (c->said_hello && c->device.id == to) {
      SendLocked(*c, frame);
      return true;
    }
  }
  return false;
}

bool RelayServer::Close(const std::string& id, int code,
                        const std::string& reason) {
  task::MutexLock lock(&mu_);
  for (const auto& c : conns_) {
    if (c->said_hello && c->device.id == id) {
      // The entry stays listed until its Serve call stops reading, so Devices() may still name the
      // device just after this returns true.
      c->peer->Send(CloseFrame(code, reason));
      return true;
    }
  }
  return false;
}

void RelayServer::Serve(WsPeer& peer, const WsServer::Request& req) {
  const std::string auth = WsPeer::Header(req.head, "Authorization");
  auto c = std::make_shared<Conn>();
  {
    task::MutexLock lock(&mu_);
    attempts_.push_back(auth);
    // "Bearer k1" looks up "k1", past the seven characters of the prefix; a header of another form
    // counts as an unknown key.
    auto it = auth.starts_with("Bearer ") ? accounts_.find(auth.substr(7))
                                          : accounts_.end();
    if (closing_ || req.path != "/v1/connect" || it == accounts_.end()) {
      peer.Send("HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    c->account = it->second;
    c->peer = &peer;
    // Listed only once the upgrade is through, so no frame from another connection can go out
    // ahead of the handshake.
    if (!peer.Upgrade(req.head)) return;
    peer.WaitForever();
    conns_.push_back(c);
  }
  // Reads without the lock; OnFrame takes it for each message, which lets other connections send
  // to this peer in between.
  while (std::optional<std::string> text = peer.ReadMessage()) {
    OnFrame(c, *text);
  }
  task::MutexLock lock(&mu_);
  // Must happen before returning, as peer is not ours to use afterwards, and before the loop
  // below, so the leaver gets no bye of its own.
  std::erase(conns_, c);
  if (!c->said_hello) return;
  const std::string bye =
      js::Stringify(js::Value(js::NewObject("t", "bye", "id", c->device.id)));
  for (const auto& o : conns_) {
    if (o->said_hello && o->account == c->account) SendLocked(*o, bye);
  }
}

void RelayServer::OnFrame(const std::shared_ptr<Conn>& c,
                          const std::string& text) {
  Result<js::Value> frame = js::Parse(text);
  if (!frame) return;
  const std::string t = js::Str(js::Get(*frame, "t"));
  task::MutexLock lock(&mu_);
  if (t == "hi") {
    c->device =
        Device{js::Str(js::Get(*frame, "id")), js::Str(js::Get(*frame, "host")),
               js::Str(js::Get(*frame, "pub")),
               js::Truthy(js::Get(*frame, "browser"))};
    c->said_hello = true;
    js::Array here;
    const std::string hi = js::Stringify(
        js::Value(js::NewObject("t", "hi", "device", DeviceValue(c->device))));
    // One pass under the lock tells the others about this device and collects them for its answer,
    // so two devices joining together cannot miss each other. A repeated "hi" replaces the device
    // and announces it again.
    for (const auto& o : conns_) {
      if (o == c || !o->said_hello || o->account != c->account) continue;
      here.push_back(DeviceValue(o->device));
      SendLocked(*o, hi);
    }
    SendLocked(*c, js::Stringify(js::Value(js::NewObject("t", "here", "devices",
                                                         std::move(here)))));
  } else if (t == "to" && c->said_hello) {
    // The sender comes from the connection's own hello, not from the frame.
    Envelope e{c->device.id, js::Str(js::Get(*frame, "to")),
               js::Str(js::Get(*frame, "d"))};
    envelopes_.push_back(e);
    // The predicate runs with mu_ held, so it must not call back into methods that lock it.
    if (hold_ && hold_(e)) return;
    for (const auto& o : conns_) {
      if (o->said_hello && o->device.id == e.to && o->account == c->account) {
        SendLocked(*o, js::Stringify(js::Value(js::NewObject(
                           "t", "from", "from", e.from, "d", e.d))));
      }
    }
  }
}

}  // namespace kst::testkit
