/*
 * Moves bytes over Unix sockets and plain descriptors, and turns a failed system call into an
 * error that keeps its errno for callers to branch on. Dial makes a connected UnixStream, which
 * holds the descriptor until its destructor closes it; Close and Shutdown only end traffic and
 * leave the descriptor open. Reads and writes interrupted by a signal start over instead of
 * failing, and a read of zero bytes stands for the end of input.
 */
#include "hubclient/stream.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kst::hubclient {
namespace {

#if defined(MSG_NOSIGNAL)
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;  // SO_NOSIGPIPE is set on the socket instead
#endif

}  // namespace

// Takes the errno as an argument, so it is fixed before anything here can overwrite it. The
// SystemError detail lets a caller test the number, as SocketLeftBy does for EAGAIN, without
// parsing the text.
Error SystemFailure(std::string_view what, int err) {
  return Error::WithDetail(
      std::make_shared<SystemError>(err),
      Error(fmt::format("{}: {}", what, std::strerror(err))));
}

// Where the option exists it is set here, before any write: writing to a peer that has gone then
// fails with EPIPE instead of raising SIGPIPE, which by default ends the process.
UnixStream::UnixStream(int fd) : fd_(fd) {
#if defined(SO_NOSIGPIPE)
  const int on = 1;
  setsockopt(fd_, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
}

UnixStream::~UnixStream() {
  if (fd_ >= 0) close(fd_);
}

Result<size_t> FdReader::Read(std::span<char> buffer) {
  for (;;) {
    const ssize_t n = read(fd_, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return std::unexpected(SystemFailure("read", errno));
  }
}

Result<size_t> UnixStream::Read(std::span<char> buffer) {
  for (;;) {
    const ssize_t n = recv(fd_, buffer.data(), buffer.size(), 0);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return std::unexpected(SystemFailure("read", errno));
  }
}

Result<size_t> UnixStream::ReadNow(std::span<char> buffer) {
  for (;;) {
    const ssize_t n = recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    // An empty queue is not a broken connection: the WouldBlock detail sets it apart, so the
    // caller can keep the stream and read again later.
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return std::unexpected(
          Error("nothing to read yet", std::make_shared<const WouldBlock>()));
    }
    return std::unexpected(SystemFailure("read", errno));
  }
}

Status UnixStream::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = send(fd_, bytes.data(), bytes.size(), kSendFlags);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SystemFailure("write", errno));
    }
    // A send may take only part: if 4 of 10 bytes go, the next round offers the other 6.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Sends without blocking first and looks at the clock only when the socket is full, so even a
// deadline already past gets one attempt. Running out of time is no error: the count returned is
// then less than the size of `bytes`, and the caller must go on from there.
Result<size_t> UnixStream::WriteUntil(
    std::string_view bytes, std::chrono::steady_clock::time_point deadline) {
  using std::chrono::steady_clock;
  size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = send(fd_, bytes.data() + written, bytes.size() - written,
                           MSG_DONTWAIT | kSendFlags);
    if (n >= 0) {
      written += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return std::unexpected(SystemFailure("write", errno));
    }
    // Rounded up, so that 0.4 ms left becomes a wait of 1 ms; rounding down would give 0 and stop
    // before the deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        deadline - steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd_, POLLOUT, 0};
    // Only a time-out stops here. A signal or a socket error goes round again, where send reports
    // the error or the time left is worked out anew.
    if (poll(&p, 1, static_cast<int>(left.count())) == 0) break;
  }
  return written;
}

Result<PeerCred> PeerCredOf(int fd) {
#if defined(SO_PEERCRED)
  ucred cred{};
  socklen_t size = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) {
    return std::unexpected(SystemFailure("peer credentials", errno));
  }
  return PeerCred{.uid = cred.uid, .pid = cred.pid};
#else
  PeerCred peer;
  gid_t gid = 0;
  if (getpeereid(fd, &peer.uid, &gid) != 0) {
    return std::unexpected(SystemFailure("peer credentials", errno));
  }
#if defined(LOCAL_PEERPID)
  socklen_t size = sizeof peer.pid;
  if (getsockopt(fd, SOL_LOCAL, LOCAL_PEERPID, &peer.pid, &size) != 0) {
    // The uid is still good without a pid, so this is no failure; PeerPid turns the 0 into -1.
    peer.pid = 0;
  }
#endif
  return peer;
#endif
}

// Ends only the sending side: the peer reads to the end of input, while answers can still be read
// here.
void UnixStream::Close() { shutdown(fd_, SHUT_WR); }

void UnixStream::Shutdown() { shutdown(fd_, SHUT_RDWR); }

int UnixStream::PeerPid() const {
  const Result<PeerCred> peer = PeerCredOf(fd_);
  // A process of another pid namespace reads as 0.
  return peer && peer->pid > 0 ? peer->pid : -1;
}

Result<std::unique_ptr<UnixStream>> Dial(const std::string& path,
                                         std::chrono::milliseconds wait) {
  const std::string what = "dial unix " + path;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The longest path accepted is one byte short of the array, which keeps a zero from the cleared
  // `addr` after it.
  if (path.size() >= sizeof addr.sun_path) {
    return std::unexpected(SystemFailure(what, ENAMETOOLONG));
  }
  std::memcpy(addr.sun_path, path.data(), path.size());

#if defined(SOCK_CLOEXEC)
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
#else
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd >= 0) fcntl(fd, F_SETFD, FD_CLOEXEC);
#endif
  if (fd < 0) return std::unexpected(SystemFailure(what + ": socket", errno));
  // Owned from here on, so the return on a failed connect closes the descriptor too.
  auto stream = std::make_unique<UnixStream>(fd);
  // A connect to a listener whose queue is full waits for room as long as
  // the send time-out allows, which is for ever unless set; it is cleared
  // again for the writes that follow.
  auto timeout = [](std::chrono::milliseconds d) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d);
    // Splits whole seconds from the rest, as tv_usec must stay below a million: 1500 ms gives 1 s
    // and 500000 us.
    return timeval{.tv_sec = static_cast<time_t>(us.count() / 1000000),
                   .tv_usec = static_cast<suseconds_t>(us.count() % 1000000)};
  };
  const timeval bounded = timeout(wait);
  (void)setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bounded, sizeof bounded);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    return std::unexpected(SystemFailure(what + ": connect", errno));
  const timeval none = timeout(std::chrono::milliseconds(0));
  (void)setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
  return stream;
}

}  // namespace kst::hubclient
