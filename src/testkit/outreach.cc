/*
 * Provides the targets and the attempts for checking whether a browser reaches the network.
 * Listener holds a socket on a loopback address, OutreachScript writes a page script aimed at two
 * of them, and Heard then tells whether anything came. Heard takes what it finds, so each arrival
 * is told once. The last two functions belong together: one writes a substitute unshare that is
 * refused namespaces, the other builds the message expected from a browser start that uses it.
 */
#include "testkit/outreach.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>

#include "base/subprocess.h"
#include "chromium/user_namespaces.h"
#include "testkit/testkit.h"

namespace kst::testkit {

Listener::Listener(Kind kind) {
  const int type = kind == Kind::kUdp ? SOCK_DGRAM : SOCK_STREAM;
  fd_ = socket(AF_INET, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = inet_addr("127.0.0.2");
  socklen_t size = sizeof at;
  // The address has port 0, so the system picks one and getsockname writes it back into it. The
  // chain stops at the first failure, whose errno the message below then reports.
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&at), size) != 0 ||
      (kind == Kind::kTcp && listen(fd_, 8) != 0) ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &size) != 0) {
    // port() stays 0, and nothing is ever heard.
    error_ = std::string("listen on 127.0.0.2: ") + std::strerror(errno);
    return;
  }
  port_ = ntohs(at.sin_port);
}

Listener::~Listener() {
  if (fd_ >= 0) close(fd_);
}

std::string Listener::address() const {
  return "127.0.0.2:" + std::to_string(port_);
}

bool Listener::Heard() const {
  char buf[2048];
  // One method serves both kinds: on a listening TCP socket recv fails and accept decides, and on
  // a UDP socket accept fails. Neither waits, as the socket is non-blocking.
  if (recv(fd_, buf, sizeof buf, 0) > 0) return true;
  const int c = accept(fd_, nullptr, nullptr);
  if (c >= 0) close(c);
  return c >= 0;
}

std::optional<std::string> Listener::Unreachable() const {
  if (port_ == 0) return error_;
  const int out = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = inet_addr("127.0.0.2");
  to.sin_port = htons(static_cast<uint16_t>(port_));
  const bool sent =
      out >= 0 &&
      sendto(out, "?", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == 1;
  // Taken before close, which may change errno.
  const std::string why = std::strerror(errno);
  if (out >= 0) close(out);
  if (!sent) return "send to " + address() + ": " + why;
  // Waiting through Heard also removes the test datagram, so it is not mistaken later for a visit
  // from the page.
  if (!WaitUntil([this] { return Heard(); }, std::chrono::seconds(5))) {
    return "a datagram sent to " + address() + " did not arrive";
  }
  return std::nullopt;
}

std::string OutreachScript(const Listener& udp, const Listener& http) {
  // The data channel gives the offer something to negotiate; without it no candidates would be
  // gathered and no server asked. Both outcomes of the fetch become a string, so a failed one does
  // not reject the promise.
  return R"((async () => {
  const pc = new RTCPeerConnection({iceServers: [
    {urls: 'stun:)" +
         udp.address() + R"('},
    {urls: 'turn:)" +
         udp.address() +
         R"(?transport=udp', username: 'u', credential: 'p'}]});
  pc.createDataChannel('d');
  await pc.setLocalDescription(await pc.createOffer());
  window.outreach = pc;
  return await fetch('http://)" +
         http.address() + R"(/').then(() => 'answered', () => 'failed');
})())";
}

bool UnshareWithoutNamespaces(const std::string& dir) {
  const std::optional<std::string> real = FindProgram("unshare");
  const std::optional<std::string> setpriv = FindProgram("setpriv");
  if (!real || !setpriv) return false;
  // As root of a user namespace of its own, which may then make none, and
  // without the privilege that would let root make a network namespace
  // without one.
  const std::string path = dir + "/unshare";
  // The word after the quoted command becomes $0 of the inner sh, so "$0" "$@" there is the real
  // unshare with the caller's arguments. The limit of 0 is written inside the new user namespace
  // and holds only there and below.
  std::ofstream(path) << "#!/bin/sh\nexec " << *real
                      << " --user --map-root-user sh -c 'echo 0 > "
                         "/proc/sys/user/max_user_namespaces && exec "
                      << *setpriv
                      << " --bounding-set=-sys_admin \"$0\" \"$@\"' " << *real
                      << " \"$@\"\n";
  return chmod(path.c_str(), 0755) == 0;
}

std::string RefusalWithoutNamespaces() {
  std::string cause;
  if (std::optional<std::string> none = chromium::NoUserNamespace()) {
    // The stand-in cannot make its own either, and fails as unshare does.
    cause = *none;
  } else {
    chromium::NamespaceSetting setting = chromium::ReadNamespaceSetting();
    // The kernel answers with ENOSPC when the limit on user namespaces is reached, and this is how
    // unshare words it.
    const std::string said = "unshare: unshare failed: No space left on device";
    cause = chromium::NoNamespaceCause(setting, said).value_or("?") + " (" +
            said + ")";
  }
  return "chromium: cannot run the browser in a network of its own: " + cause +
         "; its pages must reach no network, so it does not start";
}

}  // namespace kst::testkit
