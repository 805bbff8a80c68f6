/*
 * Runs a Unix socket server with one accepting thread and a reader thread for each connection.
 * AcceptLoop wraps an accepted socket in a LinePeer, lists it in peers_ and starts its reader,
 * which splits the stream into lines, records them and hands them to the handler. Test threads
 * wait on condition variables for peers, lines or end of input. On destruction the acceptor is
 * joined first, so no peer can be added while the existing ones are taken down.
 */
#include "testkit/line_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/fatal.h"
#include "js/json.h"
#include "testkit/send_all.h"

namespace kst::testkit {
LinePeer::LinePeer(int fd) : fd_(fd) {}

LinePeer::~LinePeer() {
  // The shutdown makes a blocked recv return, so that the join can finish. The descriptor is
  // closed last because the reader uses it until then.
  shutdown(fd_, SHUT_RDWR);
  if (reader_.joinable()) reader_.join();
  close(fd_);
}

void LinePeer::Start(
    std::function<void(LinePeer&, const std::string&)> on_line) {
  reader_ = std::thread([this, on_line] { ReadLoop(on_line); });
}

void LinePeer::ReadLoop(
    std::function<void(LinePeer&, const std::string&)> on_line) {
  std::string partial;
  char buf[65536];
  for (;;) {
    const ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    partial.append(buf, static_cast<size_t>(n));
    // One read may hold several lines or part of one: if "ab", a line feed and "c" arrive, "ab" is
    // delivered and "c" waits in partial for more bytes. An unfinished line at end of input is
    // dropped.
    for (size_t feed; (feed = partial.find('\n')) != std::string::npos;) {
      std::string line = partial.substr(0, feed);
      partial.erase(0, feed + 1);
      {
        task::MutexLock lock(&mu_);
        lines_.push_back(line);
      }
      changed_.SignalAll();
      // Called without mu_ held, so the handler can use WaitLines on this peer without
      // deadlocking.
      if (on_line) on_line(*this, line);
    }
  }
  {
    task::MutexLock lock(&mu_);
    ended_ = true;
  }
  changed_.SignalAll();
}

void LinePeer::Send(std::string_view line) {
  std::string bytes(line);
  bytes.push_back('\n');
  SendRaw(bytes);
}

void LinePeer::SendValue(const js::Value& message) {
  Send(js::Stringify(message));
}

void LinePeer::SendRaw(std::string_view bytes) {
  task::MutexLock lock(&write_mu_);
  SendAll(fd_, bytes);
}

void LinePeer::CloseWrite() { shutdown(fd_, SHUT_WR); }

std::vector<std::string> LinePeer::WaitLines(size_t n,
                                             std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  task::MutexLock lock(&mu_);
  while (lines_.size() < n && changed_.WaitUntil(&mu_, deadline)) {
  }
  return lines_;
}

bool LinePeer::WaitEnd(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  task::MutexLock lock(&mu_);
  while (!ended_ && changed_.WaitUntil(&mu_, deadline)) {
  }
  return ended_;
}

LineServer::LineServer(std::string path, Handler on_line)
    : path_(std::move(path)), on_line_(std::move(on_line)) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path_.size() >= sizeof addr.sun_path) FatalErrno("socket path too long");
  std::memcpy(addr.sun_path, path_.data(), path_.size());
  // bind fails when the path already exists, even if it is a socket file nobody listens on any
  // more.
  unlink(path_.c_str());
  listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) FatalErrno("socket");
  if (bind(listen_fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) !=
      0) {
    FatalErrno("bind " + path_);
  }
  if (listen(listen_fd_, 64) != 0) FatalErrno("listen");
  // The pipe must exist before the acceptor starts, since AcceptLoop polls its reading end to
  // learn when to stop.
  if (pipe2(wake_, O_CLOEXEC) != 0) FatalErrno("pipe");
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

LineServer::~LineServer() {
  StopListening();
  close(wake_[0]);
  close(wake_[1]);
  // Peers are moved out under the lock but destroyed outside it: destroying one joins its reader,
  // whose handler may be waiting for mu_ in PeerCount or WaitPeer.
  std::vector<std::unique_ptr<LinePeer>> peers;
  {
    task::MutexLock lock(&mu_);
    peers.swap(peers_);
  }
  peers.clear();
}

void LineServer::StopListening() {
  // Makes a second call do nothing, such as the destructor's after an explicit stop.
  if (!acceptor_.joinable()) return;
  const char wake = 1;
  (void)!write(wake_[1], &wake, 1);
  acceptor_.join();
  close(listen_fd_);
  unlink(path_.c_str());
}

void LineServer::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before accepting, so a stop wins over connections still queued.
    if (fds[1].revents != 0) return;
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    auto peer = std::make_unique<LinePeer>(fd);
    // Stays valid after the move: peers_ gives up its peers only in the destructor, after this
    // thread is joined.
    LinePeer* accepted = peer.get();
    {
      task::MutexLock lock(&mu_);
      peers_.push_back(std::move(peer));
    }
    // Listed before it reads a line: a client that has had its answer
    // finds its connection listed, however late this thread runs.
    accepted->Start(on_line_);
    changed_.SignalAll();
  }
}

LinePeer* LineServer::WaitPeer(size_t index, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  task::MutexLock lock(&mu_);
  while (peers_.size() <= index && changed_.WaitUntil(&mu_, deadline)) {
  }
  // The pointer is owned by the server and is good until the server is destroyed.
  return peers_.size() > index ? peers_[index].get() : nullptr;
}

size_t LineServer::PeerCount() {
  task::MutexLock lock(&mu_);
  return peers_.size();
}

LineServer::Handler Replier(
    std::function<js::Object(const js::Object& request)> answer) {
  return [answer](LinePeer& peer, const std::string& line) {
    Result<js::Object> request = js::ParseObject(line);
    if (!request) return;
    // With an answer of {"ok": true}, a request with id 7 gets {"replyTo": 7, "ok": true}. A line
    // that is not a JSON object gets no reply.
    js::Object reply = js::NewObject("replyTo", request->Get("id"));
    const js::Object body = answer(*request);
    for (const std::string& key : body.Keys()) reply.Set(key, body.Get(key));
    peer.SendValue(reply);
  };
}

}  // namespace kst::testkit
