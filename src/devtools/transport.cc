/*
 * Carries whole messages over either a WebSocket connection, which does its own framing, or a
 * stream socket, where a NUL is added on writing and messages are split at NULs on reading. Pipe
 * writers share a mutex; the read buffer and splitter have no lock and belong to the one reading
 * thread. Close ends the traffic but frees nothing, so reads and writes must have returned before
 * the transport is destroyed.
 */
#include "devtools/transport.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/message_splitter.h"
#include "task/mutex.h"

namespace kst::devtools {
namespace {

class WebSocketTransport : public Transport {
 public:
  explicit WebSocketTransport(std::unique_ptr<ws::Conn> conn)
      : conn_(std::move(conn)) {}
  Status Write(std::string_view message) override {
    return conn_->WriteText(message);
  }
  Result<std::string> Read() override { return conn_->ReadText(); }
  void Close() override {
    std::call_once(closed_, [this] { (void)conn_->Close(); });
  }

 private:
  std::unique_ptr<ws::Conn> conn_;
  std::once_flag closed_;
};

class PipeTransport : public Transport {
 public:
  explicit PipeTransport(int fd) : fd_(fd) {}
  ~PipeTransport() override { close(fd_); }

  Status Write(std::string_view message) override {
    // The message must hold no NUL of its own, or the reader would see two messages.
    std::string framed(message);
    framed += '\0';
    task::MutexLock lock(&write_mu_);
    return Send(framed);
  }

  Result<std::string> Read() override {
    for (;;) {
      // Buffered messages go first, since one recv may bring several: after "a\0b\0c", two calls
      // return "a" and "b", and "c" waits for its NUL.
      Result<std::optional<std::string_view>> message = messages_.Next();
      if (!message) return Fail("devtools message too large");
      if (*message) return std::string(**message);
      const ssize_t n = recv(fd_, chunk_.get(), kChunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0)
        return Fail(std::string("devtools pipe: ") + std::strerror(errno));
      if (n == 0) return Fail("EOF");
      messages_.Feed({chunk_.get(), static_cast<size_t>(n)});
    }
  }

  // Shutdown makes a blocked recv return 0 yet keeps the descriptor's number reserved until the
  // destructor.
  void Close() override { shutdown(fd_, SHUT_RDWR); }

 private:
  // One message's bytes go out together: writers of whole messages take
  // turns, so messages never interleave on the pipe.
  Status Send(std::string_view framed) REQUIRES(write_mu_) {
    // A send may take only part: if 4 of 10 bytes go, the next starts at 4 with 6 left.
    for (size_t at = 0; at < framed.size();) {
      const ssize_t n =
          send(fd_, framed.data() + at, framed.size() - at, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0)
        return Fail(std::string("devtools pipe: ") + std::strerror(errno));
      at += static_cast<size_t>(n);
    }
    return {};
  }

  const int fd_;
  task::Mutex write_mu_;
  // The reader's own: what it reads, and the messages cut from it.
  static constexpr size_t kChunk = 65536;
  std::unique_ptr<char[]> chunk_ =
      std::make_unique_for_overwrite<char[]>(kChunk);
  MessageSplitter messages_{{.delimiter = '\0', .max = ws::kMaxMessage}};
};

}  // namespace

std::unique_ptr<Transport> OverWebSocket(std::unique_ptr<ws::Conn> conn) {
  return std::make_unique<WebSocketTransport>(std::move(conn));
}

std::unique_ptr<Transport> OverPipe(int fd) {
  return std::make_unique<PipeTransport>(fd);
}

}  // namespace kst::devtools
