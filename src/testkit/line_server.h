// A fake hub for tests: listens on a Unix socket, collects the lines each
// connection sends and sends lines back, by hand or from a handler.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "js/value.h"
#include "task/mutex.h"
#include "task/thread_annotations.h"
#include "testkit/patience.h"

namespace kst::testkit {

// One accepted connection. Thread-safe.
class LinePeer {
 public:
  explicit LinePeer(int fd);
  ~LinePeer();  // shuts the socket down, joins the reader, closes it
  LinePeer(const LinePeer&) = delete;
  LinePeer& operator=(const LinePeer&) = delete;

  // Writes `line` and a line feed; failures are ignored.
  void Send(std::string_view line);
  // Writes the compact JSON of `message` as one line.
  void SendValue(const js::Value& message);
  // Writes raw bytes as they are (a line cut in two, no line feed, ...).
  void SendRaw(std::string_view bytes);
  // Shuts down the writing side: the client reads end of input.
  void CloseWrite();

  // The lines received so far (without their line feeds), once at least
  // `n` have come or `limit` has passed.
  std::vector<std::string> WaitLines(
      size_t n, std::chrono::milliseconds limit = kPatience);
  // Whether the client ended its writing side (end of input read) within
  // `limit`.
  bool WaitEnd(std::chrono::milliseconds limit = kPatience);

 private:
  friend class LineServer;
  void Start(std::function<void(LinePeer&, const std::string&)> on_line);
  void ReadLoop(std::function<void(LinePeer&, const std::string&)> on_line);

  int fd_;
  task::Mutex mu_;
  task::CondVar changed_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
  bool ended_ GUARDED_BY(mu_) = false;
  // Keeps the writes of two threads from interleaving on the socket.
  task::Mutex write_mu_;
  std::thread reader_;
};

// Listens on a Unix socket until destroyed. Stops the process when it
// cannot listen.
class LineServer {
 public:
  // Called on the connection's reader thread for each line that arrives
  // (after it is recorded); may Send on the peer.
  using Handler = std::function<void(LinePeer& peer, const std::string& line)>;

  // Listens on `path` (removed first if a file is there).
  explicit LineServer(std::string path, Handler on_line = nullptr);
  ~LineServer();  // stops listening, removes the socket file, ends peers
  LineServer(const LineServer&) = delete;
  LineServer& operator=(const LineServer&) = delete;

  const std::string& path() const { return path_; }

  // The connection accepted `index`-th (from 0), once it is there; nullptr
  // after `limit`.
  LinePeer* WaitPeer(size_t index, std::chrono::milliseconds limit = kPatience);
  // How many connections were accepted so far.
  size_t PeerCount();

  // Stops accepting and removes the socket file; accepted connections go
  // on.
  void StopListening();

 private:
  void AcceptLoop();

  std::string path_;
  Handler on_line_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  task::Mutex mu_;
  task::CondVar changed_;
  std::vector<std::unique_ptr<LinePeer>> peers_ GUARDED_BY(mu_);
  std::thread acceptor_;
};

// A handler for a fake hub that answers every request {id, op, ...} with
// the reply `answer(request)` gives, its `replyTo` set to the request's id
// and placed first.
LineServer::Handler Replier(
    std::function<js::Object(const js::Object& request)> answer);

}  // namespace kst::testkit
