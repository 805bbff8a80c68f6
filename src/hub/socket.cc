/*
 * Makes the hub's listening socket, takes connections from it and identifies the file at its path.
 * Descriptors come back as plain ints that the caller must close; a failure after one is made
 * closes it first. AcceptUnix screens each peer by uid before handing it on, so a caller must
 * check for the negative outcomes before using its result as a descriptor.
 */
#include "hub/socket.h"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace kst::hub {
namespace {

[[maybe_unused]] void SetCloexec(int fd) { fcntl(fd, F_SETFD, FD_CLOEXEC); }

}  // namespace

Result<int> ListenUnix(const std::string& path) {
  const std::string what = "listen unix " + path;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must leave room for its ending zero, which the zeroed `addr` supplies: on Linux, with
  // 108 bytes, 107 is the longest that fits.
  if (path.size() >= sizeof addr.sun_path) {
    return std::unexpected(hubclient::SystemFailure(what, ENAMETOOLONG));
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
#if defined(SOCK_CLOEXEC)
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
#else
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd >= 0) SetCloexec(fd);
#endif
  if (fd < 0) return std::unexpected(hubclient::SystemFailure(what, errno));
  if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(fd, SOMAXCONN) != 0) {
    // Kept before close, which may overwrite errno.
    const int err = errno;
    close(fd);
    return std::unexpected(hubclient::SystemFailure(what, err));
  }
  return fd;
}

bool MayConnect(uid_t peer) { return peer == geteuid() || peer == 0; }

Result<int> AcceptUnix(int listen_fd, int wake_fd, std::string_view path,
                       std::chrono::milliseconds every,
                       hubclient::PeerCred* refused) {
  for (;;) {
    pollfd p[2] = {{listen_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    const int ready = poll(p, 2, static_cast<int>(every.count()));
    if (ready < 0) {
      // The next round waits the full `every` again, so signals can stretch the total wait.
      if (errno == EINTR) continue;
      return std::unexpected(
          hubclient::SystemFailure(fmt::format("accept unix {}", path), errno));
    }
    if (ready == 0) return kAcceptTimedOut;
    // Looked at before the listening socket: when both are ready, stopping wins and the connection
    // stays in the backlog.
    if (p[1].revents != 0) return kAcceptWoken;
    if (p[0].revents == 0) continue;
#if defined(__linux__)
    const int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
#else
    const int fd = accept(listen_fd, nullptr, nullptr);
    if (fd >= 0) SetCloexec(fd);
#endif
    if (fd >= 0) {
      const Result<hubclient::PeerCred> peer = hubclient::PeerCredOf(fd);
      if (peer && MayConnect(peer->uid)) return fd;
      close(fd);
      if (refused != nullptr) {
        // One the system cannot tell reads as nobody's.
        *refused = peer.value_or(hubclient::PeerCred{.uid = uid_t(-1)});
      }
      return kAcceptRefused;
    }
    // The caller gave up before we took it: not a failure of ours.
    if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
    return std::unexpected(
        hubclient::SystemFailure(fmt::format("accept unix {}", path), errno));
  }
}

std::optional<SocketId> SocketAt(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
    return std::nullopt;
  }
  return SocketId{st.st_dev, st.st_ino};
}

}  // namespace kst::hub
