/*
 * Carries lines over one stream socket, with a deadline on each read. The reading calls go through
 * Fill, which appends whatever bytes arrive to buffer_; ReadLine cuts lines off its front, and
 * ReadValue and ReadUntil build on ReadLine. Bytes after a returned line stay buffered for the
 * next call. Once ended_ is set the socket is not read again, though lines already buffered can
 * still be taken.
 */
#include "testkit/line_client.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "js/json.h"
#include "testkit/send_all.h"

namespace kst::testkit {

std::unique_ptr<LineClient> LineClient::Dial(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must be shorter than sun_path, so that a terminating zero byte from the zeroed
  // address remains after the copy.
  if (path.size() >= sizeof addr.sun_path) return nullptr;
  std::memcpy(addr.sun_path, path.data(), path.size());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return nullptr;
  }
  return std::unique_ptr<LineClient>(new LineClient(fd));
}

std::unique_ptr<LineClient> LineClient::FromFd(int fd) {
  return std::unique_ptr<LineClient>(new LineClient(fd));
}

LineClient::~LineClient() { close(fd_); }

void LineClient::SendRaw(std::string_view bytes) { SendAll(fd_, bytes); }

void LineClient::Send(std::string_view line) {
  std::string bytes(line);
  bytes += '\n';
  SendRaw(bytes);
}

void LineClient::SendValue(const js::Value& message) {
  Send(js::Stringify(message));
}

void LineClient::CloseWrite() { shutdown(fd_, SHUT_WR); }

bool LineClient::Fill(std::chrono::steady_clock::time_point deadline) {
  if (ended_) return false;
  for (;;) {
    // Rounded up, so 0.4 ms left still polls for 1 ms instead of giving up early. Recomputed on
    // each pass, so interrupted calls do not extend the wait.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char buf[65536];
    const ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A receive error counts as end of input too.
      ended_ = true;
      return false;
    }
    buffer_.append(buf, static_cast<size_t>(n));
    return true;
  }
}

std::optional<std::string> LineClient::ReadLine(
    std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The buffer is searched before the deadline is looked at, so a line already received is
    // returned even with a limit of zero.
    const size_t feed = buffer_.find('\n');
    if (feed != std::string::npos) {
      std::string line = buffer_.substr(0, feed);
      buffer_.erase(0, feed + 1);
      return line;
    }
    if (!Fill(deadline)) return std::nullopt;
  }
}

js::Value LineClient::ReadValue(std::chrono::milliseconds limit) {
  std::optional<std::string> line = ReadLine(limit);
  if (!line) return {};
  Result<js::Value> v = js::Parse(*line);
  return v ? *v : js::Value();
}

js::Value LineClient::ReadUntil(std::string_view key, const js::Value& value,
                                std::chrono::milliseconds limit) {
  // One deadline covers all the lines read, so a stream of other lines cannot prolong the wait.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const std::string want = js::Stringify(value);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {};
    js::Value v = ReadValue(left);
    if (v.IsUndefined()) return {};
    if (js::Stringify(js::Get(v, key)) == want) return v;
  }
}

bool LineClient::WaitClosed(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ended_) {
    buffer_.clear();
    // Fill also returns false at end of input, which is success here; ended_ tells it apart from a
    // time-out.
    if (!Fill(deadline) && !ended_) return false;
  }
  return true;
}

}  // namespace kst::testkit
