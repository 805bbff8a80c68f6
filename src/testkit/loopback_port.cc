/*
 * Binds a socket to a port of the kernel's choosing on the loopback address, then either listens
 * on it or closes it at once and keeps just the number.
 */
#include "testkit/loopback_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kst::testkit {

LoopbackPort::LoopbackPort(bool listening) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 in the zeroed address asks the kernel for a free port; getsockname then tells which one
  // it gave.
  bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  if (listening) {
    listen(fd_, 8);
  } else {
    close(fd_);
    fd_ = -1;
  }
}

LoopbackPort::~LoopbackPort() {
  if (fd_ >= 0) close(fd_);
}

}  // namespace kst::testkit
