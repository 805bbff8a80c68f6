// One connection to the hub: the command line, an agent hook, the browser
// extension (through the native-messaging host), the menu-bar app, or a
// linked hub (over ssh or the relay). Each carries JSON lines both ways.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "hub/hub_lock.h"
#include "hub/outbox.h"
#include "hubclient/stream.h"
#include "js/value.h"

namespace kst::hub {

// The read buffer of each connection's reader. Lines may be longer; most
// are far shorter, and a hub holds many connections.
inline constexpr size_t kConnReadBuffer = 64 << 10;

// How many lines a socket's reader handles on a runner before it queues
// again behind the work and the connections that wait for one: a client
// that always has another request ready would otherwise keep its runner
// for as long as it goes on, and a few such clients every runner.
inline constexpr int kLinesPerTurn = 16;

// The connection record. The hub keeps it in its connection list while the
// connection is open; other records (sessions, pending commands, choices)
// may hold it longer through a ConnRef. Fields other than seq, sock and out
// are hub state, GUARDED_BY(hub_state) (hub_lock.h). Those three are not:
// the reader and the outbox's writer use them without the hub lock, seq
// and sock never change, and out has its own lock. Not copyable.
struct Conn {
  // `rt` writes what waits in the outbox; at most `output_limit` bytes
  // wait (see Outbox).
  Conn(int64_t seq, std::shared_ptr<hubclient::Stream> sock, task::Runtime& rt,
       size_t output_limit = kOutboxLimit)
      : seq(seq), sock(sock), out(std::move(sock), rt, output_limit) {}
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // The connection's number: 1 for the first of a hub process.
  const int64_t seq;
  // The byte stream: a Unix socket, a relay channel or an ssh link's pipes.
  const std::shared_ptr<hubclient::Stream> sock;
  // The writing side, with its own lock.
  Outbox out;

  // Set when the connection has ended (its input, or its output, came to
  // an end): nothing is pushed to it then, and no command is sent to it.
  bool gone GUARDED_BY(hub_state) = false;
  // The requests it sent whose answers have not left yet. Those answers
  // still go out after its input has ended (a client may send a request
  // and half-close at once); its output closes once the last has left.
  int64_t answering GUARDED_BY(hub_state) = 0;
  // "client" until a hello says "browser", "desktop" or "peer".
  std::string role GUARDED_BY(hub_state) = "client";
  // Empty for a client; "b", "d" or "p" and seq otherwise.
  std::string id GUARDED_BY(hub_state);
  // Milliseconds: when it opened, then its last hello, tab list, pick,
  // share or choice. Browsers and desktops are chosen by it.
  double last_active GUARDED_BY(hub_state) = 0;
  // A browser's open tabs as it last sent them.
  js::Array tabs GUARDED_BY(hub_state);
  // A browser connection that stands for a linked machine's browser.
  bool uplink GUARDED_BY(hub_state) = false;
  // The agent session whose picks this connection follows; empty for none.
  std::string watch GUARDED_BY(hub_state);
  // Empty for a connection from this machine; for a linked machine "l:"
  // and the ssh host, "d:" and the other hub's device id, or "c" and seq.
  std::string peer_key GUARDED_BY(hub_state);
  // The display name of a linked machine.
  std::string host GUARDED_BY(hub_state);
  // Tab numbers from which picks were forwarded over this link.
  std::set<double> pick_tabs GUARDED_BY(hub_state);
  // An ssh link: the ssh host after its last "@".
  std::string name GUARDED_BY(hub_state);
  // The connection is an ssh link.
  bool ssh GUARDED_BY(hub_state) = false;
  // The version a peer gave in its hello.
  std::string version GUARDED_BY(hub_state);
  // The JSON text of the last sessions push to this uplink browser.
  std::string sent_sessions GUARDED_BY(hub_state);
  // The JSON text of the last tab list pushed to this peer.
  std::string sent_tabs GUARDED_BY(hub_state);
};

using ConnRef = std::shared_ptr<Conn>;

}  // namespace kst::hub
