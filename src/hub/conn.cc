// The life of a connection: its start, its reader, what is sent to it and
// its clean-up.
#include <algorithm>
#include <string>
#include <utility>

#include "hub/hub.h"
#include "hub/choices.h"
#include "hub/links.h"
#include "hub/routing.h"
#include "hubclient/lines.h"
#include "js/json.h"

namespace kst::hub {

ConnRef Hub::OnConnection(std::shared_ptr<hubclient::Stream> stream,
                          std::string peer_key) {
  ++conn_counter;
  auto c = std::make_shared<Conn>(conn_counter, std::move(stream), threads_);
  c->last_active = Now();
  c->peer_key = std::move(peer_key);
  conns.push_back(c);
  StartReader(c);
  return c;
}

void Hub::StartReader(const ConnRef& c) {
  Status started = threads_.Spawn([this, c] {
    // Each line is a task; the next line is read only once that task has
    // ended or first blocked, so one connection's messages start in order.
    (void)hubclient::Lines(
        *c->sock,
        [&](std::string_view, const js::Value& m) {
          rt.Run([this, c, m] {
            rt.AssertHeld();
            OnMessage(c, m);
          });
        },
        kConnReadBuffer);
    rt.Run([this, c] {
      rt.AssertHeld();
      Cleanup(c);
    });
  });
  if (!started) {
    Log("hub error", started.error().message());
    c->sock->Shutdown();
    rt.Later([this, c] {
      rt.AssertHeld();
      Cleanup(c);
    });
  }
}

void Hub::Send(Conn& c, const js::Value& v) {
  if (c.gone) return;
  std::string line = js::Stringify(v);
  line += '\n';
  c.out.Push(std::move(line));
}

void Hub::Cleanup(const ConnRef& c) {
  auto it = std::ranges::find(conns, c);
  if (it == conns.end()) return;
  conns.erase(it);
  c->gone = true;
  c->out.Close();
  if (c->role == "peer") {
    PeerGone(*this, c);
  } else if (c->role == "browser") {
    Log("browser disconnected", c->id);
    TellDesktops(*this);
    SyncPeerTabs(*this);
  } else if (c->role == "desktop") {
    Log("mac app disconnected", c->id);
    EndChoicesOf(*this, c);
  }
  // Commands still pending on the connection end by their time-outs.
}

}  // namespace kst::hub
