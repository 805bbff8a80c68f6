// The hub's Unix-socket side: the listening socket and the streams of the
// connections it accepts, whose writes can be bounded by a deadline.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "hub/outbox.h"
#include "hubclient/stream.h"

namespace kst::hub {

// An accepted (or dialled) Unix-domain stream socket, owned, offered to
// an outbox as a stream that takes write deadlines and can be waited on
// for room. Reads and plain writes block; WriteUntil gives up at its
// deadline.
class SocketStream : public hubclient::UnixStream,
                     public DeadlineWriter,
                     public PolledWriter {
 public:
  using UnixStream::UnixStream;

  int WriteFd() const override { return fd(); }

  Result<size_t> WriteUntil(
      std::string_view bytes,
      std::chrono::steady_clock::time_point deadline) override {
    return UnixStream::WriteUntil(bytes, deadline);
  }
};

// A listening Unix stream socket bound at `path` (which must not exist),
// close-on-exec. Fails with "listen unix <path>: <reason>".
Result<int> ListenUnix(const std::string& path);

// What AcceptUnix returns when no connection came.
inline constexpr int kAcceptWoken = -1;     // `wake_fd` became readable
inline constexpr int kAcceptTimedOut = -2;  // `every` passed first
inline constexpr int kAcceptRefused = -3;   // one came of another user

// Whether the hub answers a connection of `peer`: its own user's (its
// effective uid), and root's, who may act as any user anyway. Another
// user reaches the socket only past its mode and the home check (an ACL,
// a link), and is never heard.
bool MayConnect(uid_t peer);

// Waits for the next connection on `listen_fd`, or for `wake_fd` to become
// readable (kAcceptWoken, without error), or, when `every` is not
// negative, for that long at most (kAcceptTimedOut). A connection that
// MayConnect does not let through is closed unread: kAcceptRefused, its
// peer in `refused` when given. Fails with "accept unix <path>: <reason>"
// on any other failure. The accepted descriptor is close-on-exec.
Result<int> AcceptUnix(
    int listen_fd, int wake_fd, std::string_view path,
    std::chrono::milliseconds every = std::chrono::milliseconds(-1),
    hubclient::PeerCred* refused = nullptr);

// Which file a socket path names: its device and inode, as lstat sees
// them (a link is not followed).
struct SocketId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const SocketId&) const = default;
};
// The socket file at `path`; nothing when there is none, or the path
// names something else.
std::optional<SocketId> SocketAt(const std::string& path);

}  // namespace kst::hub
