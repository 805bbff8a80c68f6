// Fuzz target for what a WebSocket client reads from a server: the
// response to its opening handshake and then the frames. A server on the
// loopback interface, started once, answers each connection with the
// input: either a proper upgrade and then the input's bytes as frames,
// or the input as the response head itself (every "@A" in it standing
// for the right Sec-WebSocket-Accept, so that the fuzzer can reach past
// it). The messages read must be exactly those a plain walk over the
// frames finds, and the read must end as that walk does: at the end of
// the input between or inside frames, at a frame too large, or at a close
// frame with its code and reason.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "task/mutex.h"
#include "testkit/fuzz_check.h"
#include "ws/close_error.h"
#include "ws/conn.h"
#include "ws/handshake.h"

namespace {

using kst::testkit::Check;

// One connection's script, handed from the fuzzer's thread to the
// server's.
struct Script {
  bool raw_head = false;
  std::string bytes;
};

class Server {
 public:
  Server() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    Check(listener_ >= 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Check(bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) ==
          0);
    Check(listen(listener_, 4) == 0);
    socklen_t len = sizeof addr;
    Check(getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) ==
          0);
    url_ = "ws://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";
    std::thread([this] { Serve(); }).detach();
  }

  const std::string& url() const { return url_; }

  // The script of the next connection.
  void Next(Script script) {
    kst::task::MutexLock lock(&mu_);
    script_ = std::move(script);
    done_ = false;
  }

  // Waits until the server has sent the script and seen the client end.
  void Wait() {
    kst::task::MutexLock lock(&mu_);
    while (!done_) cond_.Wait(&mu_);
  }

 private:
  void Serve() {
    for (;;) {
      const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      Script script;
      {
        kst::task::MutexLock lock(&mu_);
        script = script_;
      }
      Answer(fd, script);
      close(fd);
      kst::task::MutexLock lock(&mu_);
      done_ = true;
      cond_.SignalAll();
    }
  }

  static void Send(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }

  static void Answer(int fd, const Script& script) {
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      request.append(buf, static_cast<size_t>(n));
    }
    const std::string_view field = "Sec-WebSocket-Key: ";
    const size_t at = request.find(field) + field.size();
    const std::string key = request.substr(at, request.find("\r\n", at) - at);
    const std::string accept = kst::ws::AcceptFor(key);
    if (script.raw_head) {
      std::string head;
      for (size_t i = 0; i < script.bytes.size(); ++i) {
        if (script.bytes.compare(i, 2, "@A") == 0) {
          head += accept;
          ++i;
        } else {
          head += script.bytes[i];
        }
      }
      Send(fd, head);
    } else {
      Send(fd,
           "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
           "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
               accept + "\r\n\r\n");
      Send(fd, script.bytes);
    }
    shutdown(fd, SHUT_WR);
    // The client's pongs and close frame, until it hangs up.
    while (recv(fd, buf, sizeof buf, 0) > 0) {
    }
  }

  int listener_ = -1;
  std::string url_;
  kst::task::Mutex mu_;
  kst::task::CondVar cond_;
  Script script_ GUARDED_BY(mu_);
  bool done_ GUARDED_BY(mu_) = true;
};

// How a plain walk over the frames ends.
struct Want {
  std::vector<std::string> messages;
  std::string error;    // "EOF", "unexpected EOF" or too large
  bool closed = false;  // a close frame, with:
  int code = 0;
  std::string reason;
};

uint64_t BigEndian(std::string_view b) {
  uint64_t v = 0;
  for (char c : b) v = v << 8 | static_cast<unsigned char>(c);
  return v;
}

Want Walk(std::string_view in) {
  Want want;
  std::string message;
  for (;;) {
    if (in.empty()) {
      want.error = "EOF";
      return want;
    }
    if (in.size() < 2) break;
    const bool fin = in[0] & 0x80;
    const int opcode = in[0] & 0x0f;
    const bool masked = in[1] & 0x80;
    uint64_t length = in[1] & 0x7f;
    size_t at = 2;
    if (length >= 126) {
      const size_t width = length == 126 ? 2 : 8;
      if (in.size() < at + width) break;
      length = BigEndian(in.substr(at, width));
      at += width;
    }
    std::string_view key;
    if (masked) {
      if (in.size() < at + 4) break;
      key = in.substr(at, 4);
      at += 4;
    }
    const bool control = opcode == 8 || opcode == 9 || opcode == 10;
    if (length > kst::ws::kMaxMessage ||
        (!control && message.size() + length > kst::ws::kMaxMessage)) {
      want.error = "websocket message too large";
      return want;
    }
    if (in.size() - at < length) break;
    std::string payload(in.substr(at, length));
    in.remove_prefix(at + length);
    if (masked) {
      for (size_t i = 0; i < payload.size(); ++i) payload[i] ^= key[i % 4];
    }
    if (!control) {
      message += payload;
      if (fin) want.messages.push_back(std::move(message)), message.clear();
      continue;
    }
    if (opcode == 8) {
      want.closed = true;
      want.code = 1005;
      if (payload.size() >= 2) {
        want.code = static_cast<int>(BigEndian(payload.substr(0, 2)));
        want.reason = payload.substr(2);
      }
      return want;
    }
  }
  want.error = "unexpected EOF";
  return want;
}

}  // namespace

// Input: a first byte whose lowest bit chooses a raw response head, then
// the server's bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Server* server = new Server();
  if (size < 1) return 0;
  Script script;
  script.raw_head = data[0] & 1;
  script.bytes.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
  server->Next(script);

  kst::Result<std::unique_ptr<kst::ws::Conn>> conn =
      kst::ws::Dial(server->url(), "", std::chrono::seconds(10));
  if (!conn) {
    Check(script.raw_head);
    server->Wait();
    return 0;
  }
  if (!script.raw_head) {
    const Want want = Walk(script.bytes);
    for (const std::string& m : want.messages) {
      kst::Result<std::string> got = (*conn)->ReadText();
      Check(got && *got == m);
    }
    kst::Result<std::string> last = (*conn)->ReadText();
    Check(!last);
    if (want.closed) {
      const auto* close = last.error().Find<kst::ws::CloseError>();
      Check(kst::ws::IsClosed(last.error()) && close != nullptr &&
            close->code == want.code && close->reason == want.reason);
    } else {
      Check(last.error().message() == want.error);
    }
  } else {
    // Whatever came after an accepted head is read until it ends.
    while ((*conn)->ReadText()) {
    }
  }
  (void)(*conn)->Close();
  server->Wait();
  return 0;
}
