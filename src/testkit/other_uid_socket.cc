/*
 * Plays one end of a Unix socket as another user, by forking a child that takes that uid and
 * reports through a pipe. The child of OtherUidListener lives until the object is destroyed and
 * sends a whole Heard each time its counts change; the constructor reads the first, WaitEnded the
 * later ones. The child of AskAsUid makes one exchange, passes the raw reply on and is reaped
 * before the call returns. Addresses and the request are built before the fork, because the child
 * must not allocate.
 */
#include "testkit/other_uid_socket.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

namespace kst::testkit {
namespace {

// What a child does after the fork stays within system calls: the parent
// may run other threads, whose locks (the allocator's among them) a child
// would find held.

sockaddr_un Address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // At most 107 of the 108 bytes are copied, so the zero-filled address keeps its terminator.
  std::memcpy(addr.sun_path, path.data(),
              std::min(path.size(), sizeof addr.sun_path - 1));
  return addr;
}

// Becomes `uid` and `gid` with no supplementary groups; false when the
// system refuses.
bool BecomeInChild(uid_t uid, gid_t gid) {
  // The groups and the gid go first: once the uid has changed, the process no longer has the
  // privilege to change them. Setting the real, effective and saved ids together leaves no way
  // back.
  return setgroups(0, nullptr) == 0 && setresgid(gid, gid, gid) == 0 &&
         setresuid(uid, uid, uid) == 0;
}

long long MonotonicMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

void WriteAllInChild(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    size -= static_cast<size_t>(n);
  }
}

}  // namespace

OtherUidListener::OtherUidListener(std::string path, uid_t uid, gid_t gid)
    : path_(std::move(path)) {
  const sockaddr_un addr = Address(path_);
  // The limit makes a child end by itself when the test program dies without running the
  // destructor.
  const long long life_ms =
      std::chrono::milliseconds(kPatience).count() + 60000;
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
    error_ = std::string("pipe: ") + std::strerror(errno);
    return;
  }
  child_ = fork();
  if (child_ < 0) {
    error_ = std::string("fork: ") + std::strerror(errno);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    return;
  }
  if (child_ == 0) {
    const int report = pipe_fds[1];
    close(pipe_fds[0]);
    Heard heard;
    // A failure travels in the same struct as the counts: accepted holds the negated step and
    // ended the errno. A refused bind, step 3, arrives as accepted -3, which no real count can be.
    auto fail = [&](int step) {
      heard.accepted = -step;
      heard.ended = errno;
      WriteAllInChild(report, &heard, sizeof heard);
      _exit(1);
    };
    if (!BecomeInChild(uid, gid)) fail(1);
    // A socket file left at the path would make bind fail.
    unlink(addr.sun_path);
    const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    if (listener < 0) fail(2);
    if (bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) !=
        0) {
      fail(3);
    }
    // Connecting needs write permission on the socket file, and the umask may have taken it away
    // at bind.
    if (chmod(addr.sun_path, 0777) != 0) fail(4);
    if (listen(listener, 64) != 0) fail(5);
    // Sent only after listen, so that a client connecting once the constructor has returned finds
    // the socket listening.
    WriteAllInChild(report, &heard, sizeof heard);
    constexpr int kMax = 64;
    pollfd fds[kMax + 1];
    int n = 1;
    fds[0] = {listener, POLLIN, 0};
    const long long end = MonotonicMs() + life_ms;
    while (MonotonicMs() < end) {
      if (poll(fds, static_cast<nfds_t>(n), 1000) <= 0) continue;
      bool changed = false;
      // Slot 0 is the listener and the others are connections. With 64 of them open, n is 65 and
      // new ones wait in the backlog.
      if (fds[0].revents != 0 && n <= kMax) {
        const int conn = accept(listener, nullptr, nullptr);
        if (conn >= 0) {
          // The new entry's revents is 0, so the loop below leaves it alone until the next poll.
          fds[n++] = {conn, POLLIN, 0};
          ++heard.accepted;
          changed = true;
        }
      }
      for (int i = 1; i < n; ++i) {
        if (fds[i].revents == 0) continue;
        char buf[4096];
        const ssize_t got = read(fds[i].fd, buf, sizeof buf);
        if (got > 0) {
          heard.bytes += got;
        } else {
          close(fds[i].fd);
          // The last entry fills the gap, and stepping i back makes the loop look at it too. With
          // n at 4 and i at 1, entry 3 moves to 1 and is examined next.
          fds[i] = fds[--n];
          fds[n] = {-1, 0, 0};
          ++heard.ended;
          --i;
        }
        changed = true;
      }
      if (changed) WriteAllInChild(report, &heard, sizeof heard);
    }
    // Leaves without the exit handlers and stdio buffers copied from the test program, which would
    // otherwise run or be written twice.
    _exit(0);
  }
  // With the parent's copy of the write end closed, the child's death shows as the end of the
  // pipe.
  close(pipe_fds[1]);
  report_ = pipe_fds[0];
  // The first report says it listens, or why it does not.
  pollfd ready{report_, POLLIN, 0};
  Heard first;
  if (poll(&ready, 1,
           static_cast<int>(std::chrono::milliseconds(kPatience).count())) !=
          1 ||
      read(report_, &first, sizeof first) != sizeof first) {
    error_ = "the listener of another user never reported";
    return;
  }
  if (first.accepted < 0) {
    static constexpr std::string_view kSteps[] = {
        "", "take the uid", "socket", "bind", "chmod", "listen"};
    error_ = "the listener of another user could not " +
             std::string(kSteps[-first.accepted]) + ": " +
             std::strerror(first.ended);
  }
}

OtherUidListener::~OtherUidListener() {
  // The check matters: kill with -1 would signal every process this one may signal. Killing first
  // keeps waitpid from waiting out the child's whole life.
  if (child_ > 0) {
    kill(child_, SIGKILL);
    waitpid(child_, nullptr, 0);
  }
  if (report_ >= 0) close(report_);
}

OtherUidListener::Heard OtherUidListener::WaitEnded(
    int ended, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // heard_ stays between calls, so a call whose condition already holds returns at once without
  // reading newer reports.
  while (report_ >= 0 && heard_.ended < ended && heard_.bytes == 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{report_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) != 1) continue;
    Heard next;
    if (read(report_, &next, sizeof next) != sizeof next) break;
    heard_ = next;
  }
  return heard_;
}

std::optional<std::string> AskAsUid(const std::string& path, uid_t uid,
                                    gid_t gid, const std::string& line,
                                    std::chrono::milliseconds limit) {
  const sockaddr_un addr = Address(path);
  const std::string request = line + "\n";
  const long long limit_ms = limit.count();
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t child = fork();
  if (child < 0) {
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    return std::nullopt;
  }
  if (child == 0) {
    const int out = pipe_fds[1];
    close(pipe_fds[0]);
    // Status 2 is kept for a connection that could not be made, so the parent can tell it from a
    // peer that was reached and sent nothing, which gives an empty string.
    if (!BecomeInChild(uid, gid)) _exit(2);
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&addr),
                          sizeof addr) != 0) {
      _exit(2);
    }
    WriteAllInChild(fd, request.data(), request.size());
    const long long end = MonotonicMs() + limit_ms;
    for (long long left; (left = end - MonotonicMs()) > 0;) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buf[4096];
      const ssize_t got = read(fd, buf, sizeof buf);
      if (got <= 0) break;
      WriteAllInChild(out, buf, static_cast<size_t>(got));
      if (std::memchr(buf, '\n', static_cast<size_t>(got)) != nullptr) break;
    }
    _exit(0);
  }
  close(pipe_fds[1]);
  std::string got;
  // Ten seconds more than the child allows itself, so that normally the child ends first and
  // closes the pipe, which ends the loop.
  const auto deadline =
      std::chrono::steady_clock::now() + limit + std::chrono::seconds(10);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{pipe_fds[0], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) != 1) continue;
    char buf[4096];
    const ssize_t n = read(pipe_fds[0], buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  close(pipe_fds[0]);
  // A child that has already exited keeps its status, so the 2 is still seen below; only one still
  // running is cut short.
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 2) return std::nullopt;
  return got;
}

}  // namespace kst::testkit
