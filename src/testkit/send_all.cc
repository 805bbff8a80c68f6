/*
 * Loops over send, which may take only part of a buffer: after 3 of 10 bytes, 7 remain.
 */
#include "testkit/send_all.h"

#include <sys/socket.h>

#include <cerrno>

namespace kst::testkit {

void SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace kst::testkit
