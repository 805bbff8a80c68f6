#include "native/host.h"

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <thread>

#include "base/limits.h"
#include "base/time_stamp.h"
#include "hubclient/connect.h"
#include "hubclient/lines.h"
#include "js/json.h"
#include "native/frame.h"
#include "task/mutex.h"
#include "task/thread_annotations.h"

namespace kst::native {
namespace {

task::Mutex output_mu;  // one frame at a time on standard output

class StdinReader : public hubclient::Reader {
 public:
  Result<size_t> Read(std::span<char> buffer) override {
    for (;;) {
      const ssize_t n = read(STDIN_FILENO, buffer.data(), buffer.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) {
        return std::unexpected(hubclient::SystemFailure("read", errno));
      }
    }
  }
};

// The state the extension reader (main thread) and the hub worker share.
// Lines to the hub are written under mu_, so queued lines always reach a
// new connection before any line that arrives after it is recorded. The
// output lock is never taken while mu_ is held.
class Relay {
 public:
  // Sends `line` (a message and its line feed) to the hub, or queues it
  // while the hub is down. Blocks while the hub is slow to read.
  void FromExtension(std::string line) {
    task::MutexLock lock(&mu_);
    if (conn_ != nullptr) {
      if (conn_->Write(line)) return;
      // The hub has gone and its reader has not seen it yet. The message
      // waits for the next hub; waking the reader makes it say hub_down
      // and reconnect.
      conn_->Shutdown();
      conn_ = nullptr;
    }
    queue_.push_back(std::move(line));
  }

  // The extension's input has ended: the worker stops where it stands and
  // the hub sees the end of this connection's input.
  void EndInput() {
    task::MutexLock lock(&mu_);
    input_ended_ = true;
    if (conn_ != nullptr) conn_->Close();
  }

  // The hub worker: connect, relay the hub's lines, report the loss,
  // start again. Returns once the extension's input has ended.
  void Serve() {
    for (;;) {
      std::shared_ptr<hubclient::Stream> conn = ConnectAndFlush();
      if (conn == nullptr) return;
      ToChrome(kHubUp);
      (void)hubclient::Lines(
          *conn, [this, &conn](std::string_view, const js::Value& message) {
            std::string body = js::Stringify(message);
            if (body.size() <= kMaxToBrowser) {
              ToChrome(body);
            } else {
              Withhold(conn, message, body.size());
            }
          });
      {
        task::MutexLock lock(&mu_);
        if (conn_ == conn) conn_ = nullptr;
        if (input_ended_) return;
      }
      ToChrome(kHubDown);
      std::this_thread::sleep_for(kReconnectAfter);
    }
  }

 private:
  // `message` of `size` bytes, too large for the browser, is not sent; it
  // is logged, and whoever waits for it has an error instead.
  void Withhold(const std::shared_ptr<hubclient::Stream>& conn,
                const js::Value& message, size_t size) {
    const std::string why = fmt::format(
        "a message of {} bytes is more than the browser takes ({} bytes)", size,
        kMaxToBrowser);
    const js::Value& cmd_id = js::Get(message, "cmdId");
    const js::Value& reply_to = js::Get(message, "replyTo");
    std::string what;
    if (js::Get(message, "type") == js::Value("cmd") && js::Truthy(cmd_id)) {
      what = fmt::format("command {} {}", js::Stringify(cmd_id),
                         js::Stringify(js::Get(message, "cmd")));
      // The hub's command waits for the browser's answer.
      const std::string answer =
          js::StringifyLine(js::NewObject("replyTo", cmd_id, "error", why));
      task::MutexLock lock(&mu_);
      if (conn_ == conn) (void)conn_->Write(answer);
    } else if (js::Truthy(reply_to)) {
      what = "reply to " + js::Stringify(reply_to);
      // The extension's request waits for the hub's reply.
      const std::string answer =
          js::Stringify(js::NewObject("replyTo", reply_to, "error", why));
      if (answer.size() <= kMaxToBrowser) ToChrome(answer);
    } else {
      what = "push " + js::Stringify(js::Get(message, "type"));
    }
    LogLine(fmt::format("native: not sent to the browser: {}: {}",
                        what.substr(0, 200), why));
  }

  // Appends one line to hub.log, where the hub's own lines are; nothing
  // when it cannot be opened.
  static void LogLine(std::string_view text) {
    const int fd = hubclient::OpenHubLog();
    if (fd < 0) return;
    const std::string line = fmt::format(
        "{} {}\n", TimeStamp(std::chrono::system_clock::now()), text);
    (void)!write(fd, line.data(), line.size());
    close(fd);
  }

  // Keeps trying until a hub takes the whole queue, then records and
  // returns its connection; nullptr once the input has ended.
  std::shared_ptr<hubclient::Stream> ConnectAndFlush() {
    for (;;) {
      {
        task::MutexLock lock(&mu_);
        if (input_ended_) return nullptr;
      }
      if (Result<std::unique_ptr<hubclient::Stream>> got =
              hubclient::Connect(/*spawn=*/true)) {
        std::shared_ptr<hubclient::Stream> conn = std::move(*got);
        task::MutexLock lock(&mu_);
        if (input_ended_) return nullptr;
        if (FlushTo(*conn)) {
          conn_ = conn;
          return conn;
        }
        // A hub that dies while taking the queue was never up: the
        // unsent lines stay queued, in order, for the next one.
        conn->Shutdown();
      }
      std::this_thread::sleep_for(kRetryAfter);
    }
  }

  // Writes the queue in order, one write per line, removing each line
  // once written; false at the first failed write, whose line stays at
  // the head.
  bool FlushTo(hubclient::Stream& conn) REQUIRES(mu_) {
    while (!queue_.empty()) {
      if (!conn.Write(queue_.front())) return false;
      queue_.pop_front();
    }
    return true;
  }

  task::Mutex mu_;
  bool input_ended_ GUARDED_BY(mu_) = false;
  // The hub connection while the hub is up. Empty queue whenever set.
  std::shared_ptr<hubclient::Stream> conn_ GUARDED_BY(mu_);
  // Lines waiting for a hub, oldest first.
  std::deque<std::string> queue_ GUARDED_BY(mu_);
};

// The hub takes every message the extension may send as one line.
static_assert(kMaxFrame <= kMaxLine);

// Makes `body` fit on one line of the hub's socket. A line feed can stand
// in a JSON text only between tokens, so a message that holds one is
// written again compactly; a body that holds one and is no JSON text could
// only reach the hub as broken lines: false, and it is not sent. Bodies
// without a line feed, nearly all, stay as they came, unparsed.
bool OneLine(std::string& body) {
  if (body.find('\n') == std::string::npos) return true;
  Result<js::Value> message = js::Parse(body);
  if (!message) return false;
  body = js::Stringify(*message);
  body.reserve(body.size() + 1);
  return true;
}

}  // namespace

void ToChrome(std::string_view body) {
  if (body.size() > UINT32_MAX) return;
  const std::string frame = Frame(body);
  task::MutexLock lock(&output_mu);
  std::string_view rest = frame;
  while (!rest.empty()) {
    const ssize_t n = write(STDOUT_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

void Run() {
  // The extension closing its end is the end of input, never a signal.
  signal(SIGPIPE, SIG_IGN);
  // Lives until the process ends: the worker may still be using it then.
  auto* relay = new Relay;
  std::thread([relay] { relay->Serve(); }).detach();

  StdinReader input;
  FrameReader frames(input);
  for (;;) {
    std::expected<std::string, FrameEnd> body = frames.Next();
    // Every way the input can stop, a corrupt header included, ends the
    // host; queued lines and replies on their way are dropped.
    if (!body) break;
    if (!OneLine(*body)) continue;
    body->push_back('\n');
    relay->FromExtension(std::move(*body));
  }
  relay->EndInput();
  // At once: the worker may be deep in a connection attempt.
  _exit(0);
}

}  // namespace kst::native
