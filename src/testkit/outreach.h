// What a page tries in order to reach the network, and listeners that
// tell whether it got anywhere: for the tests that hold a browser to
// reaching no network.
#pragma once

#include <optional>
#include <string>

namespace kst::testkit {

// A UDP socket, or a TCP listener, on 127.0.0.2 (an address of this
// machine other than the usual one) on a port the system picks. Never
// blocks. Not copyable.
class Listener {
 public:
  enum class Kind { kUdp, kTcp };
  explicit Listener(Kind kind);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // 0 when the socket could not be made (see error()).
  int port() const { return port_; }
  // Why there is no socket ("bind 127.0.0.2: ..."); empty when there is.
  const std::string& error() const { return error_; }
  // "127.0.0.2:<port>"
  std::string address() const;
  // Whether a datagram or a connection has come since the last call.
  bool Heard() const;
  // Why this process's own datagram to a UDP listener does not arrive (no
  // socket; no loopback to carry it, as in a network namespace where
  // nobody brought lo up); nothing when it arrives, and is read. Call it
  // before listening for anyone else.
  std::optional<std::string> Unreachable() const;

 private:
  int fd_ = -1;
  int port_ = 0;
  std::string error_;
};

// A script for a page that asks WebRTC for a connection whose STUN and
// TURN servers are `udp` (so that ICE sends them requests, over UDP) and
// fetches http://`http`/. It evaluates to a promise that resolves, once
// the offer is made and the fetch has settled, to "answered" or "failed".
// The connection is kept in the page as `window.outreach`.
std::string OutreachScript(const Listener& udp, const Listener& http);

// A stand-in for util-linux's `unshare` in `dir`/unshare that runs the
// real one where the system allows no further user namespace, and
// without the privilege root would make a network namespace with (so it
// fails as it would on a machine without them, with the kernel's own
// reason); false when there is no real one to run, or no setpriv.
bool UnshareWithoutNamespaces(const std::string& dir);

// What the browser's start says where `unshare` is that stand-in: here,
// where the system gives user namespaces, that none may be made; where it
// gives none itself (a chroot), the system's own cause.
std::string RefusalWithoutNamespaces();

}  // namespace kst::testkit
