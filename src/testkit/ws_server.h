// A small WebSocket server on 127.0.0.1 for tests, plain or over TLS with
// certificates made for the test run. Each connection is served on a
// thread of its own by a handler that reads the request head and speaks
// frames by hand, so a test can send anything a real server might (and
// much that it should not).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "task/mutex.h"
#include "task/thread_annotations.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace kst::testkit {

// Certificates made once per test program.
struct Pki {
  std::string ca_pem;        // the authority that signed the server's cert
  std::string other_ca_pem;  // an authority that signed nothing here
  std::string cert_pem;      // the server's cert, for IP 127.0.0.1 only
  std::string key_pem;
};
const Pki& TestPki();

// One frame as the server read it.
struct Frame {
  bool fin = false;
  int opcode = -1;
  bool masked = false;
  int length_bytes = 0;  // 0, 2 or 8: the extended length field's size
  std::string payload;
};

// An unmasked frame as a server writes it; `length` overrides the
// announced length (the payload may then be left out); `mask` (4 bytes)
// masks it as no server should.
std::string ServerFrame(int opcode, std::string_view payload, bool fin = true,
                        std::optional<uint64_t> length = std::nullopt,
                        const char* mask = nullptr);

// A close frame with `code` and `reason`.
std::string CloseFrame(int code, std::string_view reason);

// The server's end of one connection. Blocking, with a receive time-out
// (20 s) so that a client that misbehaves fails its test instead of
// hanging it. Send may be called from several threads at once.
class WsPeer {
 public:
  WsPeer(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  WsPeer(const WsPeer&) = delete;
  WsPeer& operator=(const WsPeer&) = delete;
  ~WsPeer();

  bool Send(std::string_view data);
  // Up to n bytes; 0 at the end of the stream or on an error.
  long RecvSome(char* p, size_t n);
  bool Recv(char* p, size_t n);
  // True when the client ends the stream (within the receive time-out).
  bool AtEof();
  // Reads and drops whatever the client sends until it ends the stream,
  // so that closing does not reset a connection with bytes unread.
  void Drain();
  // The request head, without its final blank line.
  std::string Head();
  // The value of header `name` in `head`; empty when missing.
  static std::string Header(std::string_view head, std::string_view name);
  // Answers the handshake in `head`, with `after` in the same write.
  bool Upgrade(std::string_view head, std::string_view after = {});
  std::optional<Frame> ReadFrame();
  // The next text or binary message (a single frame), answering pings;
  // none when the client closes or the stream ends.
  std::optional<std::string> ReadMessage();
  // Ends the stream in both directions (a reader of it then ends too).
  void Shutdown();
  // Lets reads wait without a time limit (for connections that stay idle
  // long; end them with Shutdown).
  void WaitForever();

 private:
  int fd_;
  SSL* ssl_;
  // Keeps the frames of two senders from interleaving on the stream.
  task::Mutex write_mu_;
};

class WsServer {
 public:
  struct Request {
    std::string head;  // request line and headers
    std::string path;  // the request line's target
  };
  using Handler = std::function<void(WsPeer&, const Request&)>;

  // Serves every connection on a thread of its own: reads the request
  // head and hands it to `handler`. Stops the program when it cannot
  // listen.
  WsServer(bool tls, Handler handler);
  // Stops listening and waits for every connection's handler to end.
  ~WsServer();
  WsServer(const WsServer&) = delete;
  WsServer& operator=(const WsServer&) = delete;

  std::string Url(std::string_view path = "/") const;
  int port() const { return port_; }

  // Waits until every connection accepted so far has been served.
  void Wait();

 private:
  void AcceptLoop();
  void Serve(int fd);

  bool tls_;
  Handler handler_;
  SSL_CTX* ctx_ = nullptr;
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread accepter_;
  task::Mutex mu_;
  std::vector<std::thread> handlers_ GUARDED_BY(mu_);
};

// A TLS server on 127.0.0.1 whose certificate no authority of this
// machine signed. It answers every request with `{}` and counts the
// requests that reach it: for a client that checks certificates, none.
class UntrustedTlsServer {
 public:
  UntrustedTlsServer();

  // "https://127.0.0.1:<port>".
  std::string Origin() const;
  // The requests served, once every connection so far has ended.
  int Served();

 private:
  std::atomic<int> served_ = 0;
  WsServer server_;  // after served_, which its handler counts in
};

}  // namespace kst::testkit
