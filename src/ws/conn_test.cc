#include "ws/conn.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace kst::ws {
namespace {

using namespace std::chrono_literals;

// The test server writes to clients that may have gone.
const bool kSigpipeIgnored = [] {
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();

// ---- Certificates made for this test run ------------------------------

struct Pki {
  std::string ca_pem;        // the authority that signed the server's cert
  std::string other_ca_pem;  // an authority that signed nothing here
  std::string cert_pem;      // the server's cert, for IP 127.0.0.1 only
  std::string key_pem;
};

std::string ToPem(X509* cert) {
  BIO* out = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(out, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(out, &data);
  std::string pem(data, n);
  BIO_free(out);
  return pem;
}

std::string ToPem(EVP_PKEY* key) {
  BIO* out = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(out, &data);
  std::string pem(data, n);
  BIO_free(out);
  return pem;
}

// A certificate for `key` named `cn`, signed by `issuer` (itself when null).
X509* MakeCert(EVP_PKEY* key, const char* cn, X509* issuer,
               EVP_PKEY* issuer_key, bool ca) {
  static int serial = 1;
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn), -1, -1,
                             0);
  X509_set_issuer_name(
      x, issuer != nullptr ? X509_get_subject_name(issuer) : name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer != nullptr ? issuer : x, x, nullptr, nullptr, 0);
  std::vector<std::pair<int, const char*>> exts = {
      {NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE"},
      {NID_key_usage,
       ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature"},
      {NID_subject_key_identifier, "hash"},
  };
  if (!ca) {
    exts.push_back({NID_subject_alt_name, "IP:127.0.0.1"});
    exts.push_back({NID_ext_key_usage, "serverAuth"});
  }
  for (auto [nid, value] : exts) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(x, issuer_key != nullptr ? issuer_key : key, EVP_sha256());
  return x;
}

const Pki& TestPki() {
  static const Pki pki = [] {
    Pki p;
    EVP_PKEY* ca_key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    EVP_PKEY* other_key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    X509* ca = MakeCert(ca_key, "kst test CA", nullptr, nullptr, true);
    X509* other = MakeCert(other_key, "kst other CA", nullptr, nullptr, true);
    X509* cert = MakeCert(key, "127.0.0.1", ca, ca_key, false);
    p.ca_pem = ToPem(ca);
    p.other_ca_pem = ToPem(other);
    p.cert_pem = ToPem(cert);
    p.key_pem = ToPem(key);
    for (X509* x : {ca, other, cert}) X509_free(x);
    for (EVP_PKEY* k : {ca_key, other_key, key}) EVP_PKEY_free(k);
    return p;
  }();
  return pki;
}

DialOptions TrustTestCa() { return {.extra_roots_pem = TestPki().ca_pem}; }

// ---- A small WebSocket server on 127.0.0.1 ----------------------------

struct Frame {
  bool fin = false;
  int opcode = -1;
  bool masked = false;
  int length_bytes = 0;  // 0, 2 or 8: the extended length field's size
  std::string payload;
};

// An unmasked frame as a server writes it; `length` overrides the
// announced length (the payload may then be left out).
std::string ServerFrame(int opcode, std::string_view payload, bool fin = true,
                        std::optional<uint64_t> length = std::nullopt,
                        const char* mask = nullptr) {
  uint64_t n = length.value_or(payload.size());
  std::string f(1, static_cast<char>((fin ? 0x80 : 0) | opcode));
  char mask_bit = mask != nullptr ? static_cast<char>(0x80) : 0;
  if (n < 126) {
    f += static_cast<char>(mask_bit | n);
  } else if (n <= 0xffff) {
    f += static_cast<char>(mask_bit | 126);
    for (int s = 8; s >= 0; s -= 8) f += static_cast<char>(n >> s);
  } else {
    f += static_cast<char>(mask_bit | 127);
    for (int s = 56; s >= 0; s -= 8) f += static_cast<char>(n >> s);
  }
  std::string body(payload);
  if (mask != nullptr) {
    f.append(mask, 4);
    for (size_t i = 0; i < body.size(); ++i) body[i] ^= mask[i % 4];
  }
  return f + body;
}

// The server's end of one connection. Blocking, with a receive time-out
// so that a client that misbehaves fails its test instead of hanging it.
class Peer {
 public:
  Peer(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  ~Peer() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    close(fd_);
  }

  bool Send(std::string_view data) {
    while (!data.empty()) {
      long n = ssl_ != nullptr
                   ? SSL_write(ssl_, data.data(), static_cast<int>(data.size()))
                   : send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(n);
    }
    return true;
  }

  // Up to n bytes; 0 at the end of the stream or on an error.
  long RecvSome(char* p, size_t n) {
    long r = ssl_ != nullptr ? SSL_read(ssl_, p, static_cast<int>(n))
                             : recv(fd_, p, n, 0);
    return r < 0 ? 0 : r;
  }
  bool Recv(char* p, size_t n) {
    while (n > 0) {
      long r = RecvSome(p, n);
      if (r == 0) return false;
      p += r;
      n -= r;
    }
    return true;
  }

  // True when the client ends the stream (within the receive time-out).
  bool AtEof() {
    char c;
    return RecvSome(&c, 1) == 0;
  }

  // Reads and drops whatever the client sends until it ends the stream,
  // so that closing does not reset a connection with bytes unread.
  void Drain() {
    char buf[4096];
    while (RecvSome(buf, sizeof buf) > 0) {
    }
  }

  // The request head, without its final blank line.
  std::string Head() {
    std::string head;
    char c;
    while (!head.ends_with("\r\n\r\n") && Recv(&c, 1)) head += c;
    return head.substr(0, head.size() >= 4 ? head.size() - 2 : 0);
  }

  static std::string Header(std::string_view head, std::string_view name) {
    std::string needle = fmt::format("\r\n{}: ", name);
    size_t at = head.find(needle);
    if (at == head.npos) return "";
    size_t from = at + needle.size();
    return std::string(head.substr(from, head.find("\r\n", from) - from));
  }

  // Answers the handshake in `head`, with `after` in the same write.
  bool Upgrade(std::string_view head, std::string_view after = {}) {
    return Send(
        fmt::format("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                    "Connection: Upgrade\r\nSec-WebSocket-Accept: {}\r\n\r\n{}",
                    AcceptFor(Header(head, "Sec-WebSocket-Key")), after));
  }

  std::optional<Frame> ReadFrame() {
    unsigned char h[2];
    if (!Recv(reinterpret_cast<char*>(h), 2)) return std::nullopt;
    Frame f;
    f.fin = (h[0] & 0x80) != 0;
    f.opcode = h[0] & 0x0f;
    f.masked = (h[1] & 0x80) != 0;
    uint64_t n = h[1] & 0x7f;
    if (n >= 126) {
      f.length_bytes = n == 126 ? 2 : 8;
      unsigned char ext[8];
      if (!Recv(reinterpret_cast<char*>(ext), f.length_bytes))
        return std::nullopt;
      n = 0;
      for (int i = 0; i < f.length_bytes; ++i) n = n << 8 | ext[i];
    }
    char key[4] = {};
    if (f.masked && !Recv(key, 4)) return std::nullopt;
    f.payload.resize(n);
    if (!Recv(f.payload.data(), n)) return std::nullopt;
    for (size_t i = 0; i < n; ++i) f.payload[i] ^= key[i % 4];
    return f;
  }

 private:
  int fd_;
  SSL* ssl_;
};

class Server {
 public:
  struct Request {
    std::string head;  // request line and headers
    std::string path;  // the request line's target
  };
  using Handler = std::function<void(Peer&, const Request&)>;

  // Serves every connection on a thread of its own: reads the request
  // head and hands it to `handler`.
  Server(bool tls, Handler handler) : tls_(tls), handler_(std::move(handler)) {
    if (tls_) {
      ctx_ = SSL_CTX_new(TLS_server_method());
      const Pki& pki = TestPki();
      BIO* cert = BIO_new_mem_buf(pki.cert_pem.data(), -1);
      BIO* key = BIO_new_mem_buf(pki.key_pem.data(), -1);
      X509* x = PEM_read_bio_X509(cert, nullptr, nullptr, nullptr);
      EVP_PKEY* k = PEM_read_bio_PrivateKey(key, nullptr, nullptr, nullptr);
      SSL_CTX_use_certificate(ctx_, x);
      SSL_CTX_use_PrivateKey(ctx_, k);
      X509_free(x);
      EVP_PKEY_free(k);
      BIO_free(cert);
      BIO_free(key);
    }
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(listen(listen_fd_, 16), 0);
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    accepter_ = std::thread([this] { AcceptLoop(); });
  }

  ~Server() {
    shutdown(listen_fd_, SHUT_RDWR);  // wakes accept
    accepter_.join();
    Wait();
    close(listen_fd_);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  }

  std::string Url(std::string_view path = "/") const {
    return fmt::format("{}://127.0.0.1:{}{}", tls_ ? "wss" : "ws", port_, path);
  }
  int port() const { return port_; }

  // Waits until every connection accepted so far has been served.
  void Wait() {
    std::vector<std::thread> done;
    {
      std::lock_guard lock(mu_);
      done.swap(handlers_);
    }
    for (auto& t : done) t.join();
  }

 private:
  void AcceptLoop() {
    for (;;) {
      int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      timeval limit{.tv_sec = 20, .tv_usec = 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::lock_guard lock(mu_);
      handlers_.emplace_back([this, fd] { Serve(fd); });
    }
  }

  void Serve(int fd) {
    SSL* ssl = nullptr;
    if (tls_) {
      ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) != 1) {  // the client refused the certificate
        SSL_free(ssl);
        close(fd);
        return;
      }
    }
    Peer peer(fd, ssl);
    Request req;
    req.head = peer.Head();
    size_t sp = req.head.find(' ');
    if (sp != std::string::npos) {
      req.path = req.head.substr(sp + 1, req.head.find(' ', sp + 1) - sp - 1);
    }
    handler_(peer, req);
  }

  bool tls_;
  Handler handler_;
  SSL_CTX* ctx_ = nullptr;
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread accepter_;
  std::mutex mu_;
  std::vector<std::thread> handlers_;
};

// Runs `f` on a thread and fails the test if it has not returned by the
// deadline, instead of hanging the run.
template <class F>
auto WithDeadline(std::chrono::seconds limit, F f) {
  std::packaged_task<decltype(f())()> task(std::move(f));
  auto result = task.get_future();
  std::thread(std::move(task)).detach();
  if (result.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "no result within " << limit.count() << " s";
    std::abort();
  }
  return result.get();
}

class ConnTest : public testing::TestWithParam<bool> {
 protected:
  bool tls() const { return GetParam(); }
  Result<std::unique_ptr<Conn>> DialTo(const Server& s,
                                       std::string_view path = "/") {
    return DialHeader(s.Url(path), {}, 5s, TrustTestCa());
  }
};

INSTANTIATE_TEST_SUITE_P(Transports, ConnTest, testing::Values(false, true),
                         [](const auto& info) {
                           return info.param ? "Tls" : "Plain";
                         });

// ---- Tests ------------------------------------------------------------

using Request = Server::Request;

// The row number a test put in the request path ("/3" -> 3).
size_t RowOf(const Request& req) { return std::stoul(req.path.substr(1)); }

TEST_P(ConnTest, LengthFormsBothWays) {
  struct Row {
    size_t size;
    int length_bytes;  // extended length field: none, 16 or 64 bits
  };
  const Row rows[] = {{125, 0}, {126, 2}, {65535, 2}, {65536, 8}};
  std::vector<Frame> got;
  std::optional<Frame> close_frame;
  bool eof = false;
  Server server(tls(), [&](Peer& peer, const Request& req) {
    peer.Upgrade(req.head);
    for (size_t i = 0; i < std::size(rows); ++i) {
      auto f = peer.ReadFrame();
      if (!f) return;
      got.push_back(*f);
      peer.Send(ServerFrame(1, f->payload));
    }
    close_frame = peer.ReadFrame();
    eof = peer.AtEof();
  });

  auto conn = DialTo(server);
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  for (size_t i = 0; i < std::size(rows); ++i) {
    std::string text(rows[i].size, static_cast<char>('a' + i));
    ASSERT_TRUE((*conn)->WriteText(text).has_value());
    auto back = (*conn)->ReadText();
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, text) << "size " << rows[i].size;
  }
  EXPECT_TRUE((*conn)->Close().has_value());
  server.Wait();

  ASSERT_EQ(got.size(), std::size(rows));
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].size);
    EXPECT_TRUE(got[i].fin);
    EXPECT_EQ(got[i].opcode, 1);
    EXPECT_TRUE(got[i].masked);
    EXPECT_EQ(got[i].length_bytes, rows[i].length_bytes);
    EXPECT_EQ(got[i].payload, std::string(rows[i].size, 'a' + i));
  }
  ASSERT_TRUE(close_frame.has_value());
  EXPECT_EQ(close_frame->opcode, 8);
  EXPECT_TRUE(close_frame->masked);
  EXPECT_EQ(close_frame->payload, "");
  EXPECT_TRUE(eof);
}

TEST_P(ConnTest, FragmentsJoinAroundPings) {
  const char mask[4] = {'\x12', '\x34', '\x56', '\x78'};
  std::optional<Frame> pong;
  Server server(tls(), [&](Peer& peer, const Request& req) {
    // The first frames ride in the same write as the handshake answer.
    peer.Upgrade(req.head, ServerFrame(1, "Hel", false) +
                               ServerFrame(9, "are you there?"));
    peer.Send(ServerFrame(0, "lo, ", false, std::nullopt, mask) +
              ServerFrame(10, "unasked") + ServerFrame(0, "world") +
              ServerFrame(2, std::string("\0\xff bin", 6)));
    pong = peer.ReadFrame();
    peer.Drain();
  });

  auto conn = DialTo(server);
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  EXPECT_EQ((*conn)->ReadText().value_or("<error>"), "Hello, world");
  EXPECT_EQ((*conn)->ReadText().value_or("<error>"),
            std::string("\0\xff bin", 6));
  conn->reset();
  server.Wait();
  ASSERT_TRUE(pong.has_value());
  EXPECT_EQ(pong->opcode, 10);
  EXPECT_TRUE(pong->masked);
  EXPECT_EQ(pong->payload, "are you there?");
}

TEST_P(ConnTest, PeerCloseAndEndOfStream) {
  struct Row {
    std::string sent;  // what the server sends after the handshake
    std::string want;  // ReadText's error text
    int code;          // CloseError's code; 0: not a close
    std::string reason;
    std::string echo;  // payload of the close frame sent back
  };
  const Row rows[] = {
      {ServerFrame(8,
                   "\x03\xe8"
                   "bye"),
       "websocket closed", 1000, "bye", "\x03\xe8"},
      {ServerFrame(8, ""), "websocket closed", 1005, "", ""},
      {ServerFrame(8, "\x0f"), "websocket closed", 1005, "", "\x0f"},
      {ServerFrame(8, "\x0f\xa1"), "websocket closed", 4001, "", "\x0f\xa1"},
      {ServerFrame(1, "part", false) + ServerFrame(8, "\x03\xe9"),
       "websocket closed", 1001, "", "\x03\xe9"},
      {"", "EOF", 0, "", ""},
      {ServerFrame(1, "cut short").substr(0, 5), "unexpected EOF", 0, "", ""},
      {ServerFrame(1, "", true, 300), "unexpected EOF", 0, "", ""},
  };
  std::mutex mu;
  std::vector<std::optional<Frame>> echoes(std::size(rows));
  Server server(tls(), [&](Peer& peer, const Request& req) {
    size_t row = RowOf(req);
    peer.Upgrade(req.head, rows[row].sent);
    if (rows[row].code == 0) return;  // ends the stream
    auto echo = peer.ReadFrame();
    std::lock_guard lock(mu);
    echoes[row] = echo;
  });

  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(i);
    auto conn = DialTo(server, fmt::format("/{}", i));
    ASSERT_TRUE(conn.has_value()) << conn.error().message();
    auto msg = (*conn)->ReadText();
    ASSERT_FALSE(msg.has_value());
    EXPECT_EQ(msg.error().message(), rows[i].want);
    EXPECT_EQ(IsClosed(msg.error()), rows[i].code != 0);
    if (rows[i].code != 0) {
      const CloseError* ce = msg.error().Find<CloseError>();
      ASSERT_NE(ce, nullptr);
      EXPECT_EQ(ce->code, rows[i].code);
      EXPECT_EQ(ce->reason, rows[i].reason);
    }
  }
  server.Wait();
  for (size_t i = 0; i < std::size(rows); ++i) {
    if (rows[i].code == 0) continue;
    SCOPED_TRACE(i);
    ASSERT_TRUE(echoes[i].has_value());
    EXPECT_EQ(echoes[i]->opcode, 8);
    EXPECT_EQ(echoes[i]->payload, rows[i].echo);
  }
  EXPECT_TRUE(IsClosed(ErrClosed()));
  EXPECT_EQ(ErrClosed().message(), "websocket closed");
  EXPECT_FALSE(IsClosed(Error("EOF")));
}

// Writers on many threads and a reader at the same time: every frame
// arrives whole, and on TLS reading and writing do not disturb each other.
TEST_P(ConnTest, ConcurrentWritersAndReader) {
  constexpr int kThreads = 6;
  constexpr int kEach = 40;
  std::atomic<int> bad_frames = 0;
  Server server(tls(), [&](Peer& peer, const Request& req) {
    peer.Upgrade(req.head);
    for (int i = 0; i < kThreads * kEach; ++i) {
      auto f = peer.ReadFrame();
      if (!f) return;
      if (f->payload.empty() ||
          f->payload.find_first_not_of(f->payload[0]) != std::string::npos) {
        ++bad_frames;
      }
      peer.Send(ServerFrame(1, f->payload));
    }
    peer.Drain();
  });
  auto conn = DialTo(server);
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  Conn& c = **conn;

  auto reader = std::async(std::launch::async, [&] {
    std::vector<int> per_writer(kThreads);
    for (int i = 0; i < kThreads * kEach; ++i) {
      auto msg = c.ReadText();
      if (!msg) return std::vector<int>{};
      ++per_writer[(*msg)[0] - 'A'];
    }
    return per_writer;
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        size_t size = 1 + (i * 7919 + t * 104729) % 100000;
        EXPECT_TRUE(c.WriteText(std::string(size, 'A' + t)).has_value());
      }
    });
  }
  for (auto& w : writers) w.join();
  auto per_writer = WithDeadline(30s, [&] { return reader.get(); });
  EXPECT_EQ(per_writer, std::vector<int>(kThreads, kEach));
  EXPECT_TRUE(c.Close().has_value());
  server.Wait();
  EXPECT_EQ(bad_frames, 0);
}

TEST_P(ConnTest, CloseWakesWaitingReader) {
  std::optional<Frame> close_frame;
  Server server(tls(), [&](Peer& peer, const Request& req) {
    peer.Upgrade(req.head);
    close_frame = peer.ReadFrame();
    peer.Drain();
  });
  auto conn = DialTo(server);
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  Conn& c = **conn;
  auto reader = std::async(std::launch::async, [&] { return c.ReadText(); });
  EXPECT_TRUE(c.Close().has_value());
  auto msg = WithDeadline(10s, [&] { return reader.get(); });
  ASSERT_FALSE(msg.has_value());
  EXPECT_EQ(msg.error().message(), kUseOfClosed);
  EXPECT_EQ(c.Close().error().message(), kUseOfClosed);
  EXPECT_EQ(c.WriteText("late").error().message(), kUseOfClosed);
  server.Wait();
  ASSERT_TRUE(close_frame.has_value());
  EXPECT_EQ(close_frame->opcode, 8);
}

TEST(Dial, SendsTheUpgradeRequest) {
  struct Row {
    std::string path;  // appended to the server's URL
    Headers headers;
    std::string origin;
    std::vector<std::string> want_lines;
  };
  const std::vector<Row> rows = {
      {"", {}, "", {"GET / HTTP/1.1"}},
      {"/devtools/page/1?a=b",
       {},
       "http://127.0.0.1",
       {"GET /devtools/page/1?a=b HTTP/1.1", "Origin: http://127.0.0.1"}},
      {"/relay",
       {{"Authorization", {"Bearer t0k"}}, {"X-Many", {"one", "two"}}},
       "",
       {"GET /relay HTTP/1.1", "Authorization: Bearer t0k", "X-Many: one",
        "X-Many: two"}},
  };
  std::mutex mu;
  std::vector<std::string> heads;
  Server server(false, [&](Peer& peer, const Request& req) {
    {
      std::lock_guard lock(mu);
      heads.push_back(req.head);
    }
    peer.Upgrade(req.head);
    peer.Drain();
  });
  for (const Row& row : rows) {
    std::string url =
        fmt::format("ws://127.0.0.1:{}{}", server.port(), row.path);
    auto conn = row.origin.empty() ? DialHeader(url, row.headers, 5s)
                                   : Dial(url, row.origin, 5s);
    ASSERT_TRUE(conn.has_value()) << conn.error().message();
  }
  server.Wait();
  ASSERT_EQ(heads.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const std::string& head = heads[i];
    SCOPED_TRACE(head);
    EXPECT_TRUE(head.starts_with(rows[i].want_lines[0] + "\r\n"));
    for (const std::string& line : rows[i].want_lines) {
      EXPECT_NE(head.find(line + "\r\n"), std::string::npos) << line;
    }
    for (const char* line : {"Upgrade: websocket", "Connection: Upgrade",
                             "Sec-WebSocket-Version: 13"}) {
      EXPECT_NE(head.find(fmt::format("\r\n{}\r\n", line)), std::string::npos)
          << line;
    }
    EXPECT_EQ(Peer::Header(head, "Host"),
              fmt::format("127.0.0.1:{}", server.port()));
    std::string key = Peer::Header(head, "Sec-WebSocket-Key");
    EXPECT_EQ(key.size(), 24u);  // 16 bytes in base64
    EXPECT_TRUE(key.ends_with("=="));
    EXPECT_EQ(head.find("Origin:") != std::string::npos,
              !rows[i].origin.empty());
  }
}

TEST(Dial, HandshakeAnswers) {
  struct Row {
    std::string answer;  // the server's whole reply; the accept value is
                         // put in place of {accept}
    std::string want;    // Dial's error text; empty: success
  };
  const Row rows[] = {
      {"HTTP/1.1 101 Switching Protocols\r\nsec-websocket-accept:  "
       "{accept}\r\n\r\n",
       ""},
      {"HTTP/1.1 200 OK\r\nSec-WebSocket-Accept: {accept}\r\n\r\n",
       "websocket handshake refused (200)"},
      {"HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: "
       "d3Jvbmc=\r\n\r\n",
       "websocket handshake refused (101)"},
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n",
       "websocket handshake refused (101)"},
      {"SSH-2.0-OpenSSH_9.2\r\n\r\n",
       "malformed HTTP response \"SSH-2.0-OpenSSH_9.2\""},
      {"HTTP/1.1 10x Nope\r\n\r\n", "malformed HTTP status code \"10x\""},
      {"HTTP/1.1 101 Switching Protocols\r\nno colon\r\n\r\n",
       "malformed MIME header line: no colon"},
      {"HTTP/1.1 101 Switching", "unexpected EOF"},
      {"", "unexpected EOF"},
  };
  Server server(false, [&](Peer& peer, const Request& req) {
    std::string answer = rows[RowOf(req)].answer;
    if (size_t at = answer.find("{accept}"); at != std::string::npos) {
      answer.replace(at, 8,
                     AcceptFor(Peer::Header(req.head, "Sec-WebSocket-Key")));
    }
    peer.Send(answer);
  });
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].answer);
    auto conn = Dial(server.Url(fmt::format("/{}", i)), "", 5s);
    if (rows[i].want.empty()) {
      EXPECT_TRUE(conn.has_value()) << conn.error().message();
    } else {
      ASSERT_FALSE(conn.has_value());
      EXPECT_EQ(conn.error().message(), rows[i].want);
    }
  }
}

TEST(Dial, Failures) {
  Server server(false, [](Peer&, const Request&) {});
  // A port that was listening a moment ago and no longer is.
  int closed_port = [] {
    Server gone(false, [](Peer&, const Request&) {});
    return gone.port();
  }();
  struct Row {
    std::string url;
    Headers headers;
    std::string want;  // a part of the error text
  };
  const Row rows[] = {
      {"ftp://127.0.0.1/", {}, "unsupported websocket scheme \"ftp\""},
      {"ws://[::1/", {}, "parse \"ws://[::1/\": missing ']' in host"},
      {fmt::format("ws://127.0.0.1:{}/", closed_port),
       {},
       fmt::format("dial tcp 127.0.0.1:{}: connect: Connection refused",
                   closed_port)},
      {server.Url(),
       {{"X-Evil", {"a\r\nHost: elsewhere"}}},
       "invalid value for websocket header X-Evil"},
      {server.Url(),
       {{"Bad:Name", {"v"}}},
       "invalid websocket header name \"Bad:Name\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.url);
    auto conn = DialHeader(row.url, row.headers, 5s);
    ASSERT_FALSE(conn.has_value());
    EXPECT_NE(conn.error().message().find(row.want), std::string::npos)
        << conn.error().message();
  }
}

// A server that takes the connection and never answers: the handshake
// fails at its limit with a text holding "timeout", over TCP and TLS.
TEST(Dial, TimeLimit) {
  Server server(false, [](Peer& peer, const Request&) { peer.Drain(); });
  for (std::string scheme : {"ws", "wss"}) {
    SCOPED_TRACE(scheme);
    auto start = Clock::now();
    auto conn = DialHeader(
        fmt::format("{}://127.0.0.1:{}/", scheme, server.port()), {}, 300ms);
    auto took = Clock::now() - start;
    ASSERT_FALSE(conn.has_value());
    EXPECT_NE(conn.error().message().find("timeout"), std::string::npos)
        << conn.error().message();
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 10s);
  }
}

TEST(Tls, CertificateChecks) {
  struct Row {
    std::string host;   // as dialled
    std::string roots;  // extra roots trusted
    std::string want;   // a part of the error text; empty: success
  };
  const Pki& pki = TestPki();
  const Row rows[] = {
      {"127.0.0.1", pki.ca_pem, ""},
      {"127.0.0.1", "", "tls: failed to verify certificate: "},
      {"127.0.0.1", pki.other_ca_pem, "tls: failed to verify certificate: "},
      // The certificate names the address only, not the name.
      {"localhost", pki.ca_pem,
       "tls: failed to verify certificate: hostname mismatch"},
      {"127.0.0.1", "not a certificate",
       "tls: no certificate in the extra roots"},
  };
  std::atomic<int> served = 0;
  Server server(true, [&](Peer& peer, const Request& req) {
    ++served;
    peer.Upgrade(req.head);
    peer.Drain();
  });
  for (const Row& row : rows) {
    SCOPED_TRACE(row.host + " / " + row.want);
    auto conn = DialHeader(fmt::format("wss://{}:{}/", row.host, server.port()),
                           {}, 5s, DialOptions{.extra_roots_pem = row.roots});
    if (row.want.empty()) {
      EXPECT_TRUE(conn.has_value()) << conn.error().message();
    } else {
      ASSERT_FALSE(conn.has_value());
      EXPECT_NE(conn.error().message().find(row.want), std::string::npos)
          << conn.error().message();
    }
  }
  server.Wait();
  EXPECT_EQ(served, 1);
}

// Frames and messages above 2^28 bytes are refused from their header: the
// server sends the header alone and waits, so a reader that went on to the
// payload would wait for it (until the server gives up) and fail otherwise.
TEST(ReadText, SizeLimits) {
  constexpr uint64_t kHalf = kMaxMessage / 2;
  struct Sent {
    int opcode;
    bool fin;
    uint64_t length;
    bool with_payload;
  };
  struct Row {
    std::string name;
    std::vector<Sent> frames;
    std::string want;  // error text; empty: a message of kMaxMessage bytes
  };
  const std::vector<Row> rows = {
      {"frame over the limit",
       {{1, true, kMaxMessage + 1, false}},
       "websocket message too large"},
      {"64-bit length with the top bit set",
       {{2, true, uint64_t{1} << 63, false}},
       "websocket message too large"},
      {"control frame over the limit",
       {{9, true, kMaxMessage + 1, false}},
       "websocket message too large"},
      {"frame at the limit", {{1, true, kMaxMessage, true}}, ""},
      {"message over the limit in two frames",
       {{1, false, kHalf, true}, {0, true, kHalf + 1, false}},
       "websocket message too large"},
      {"message at the limit in two frames, a ping between",
       {{1, false, kHalf, true}, {9, true, 4, true}, {0, true, kHalf, true}},
       ""},
  };
  Server server(false, [&](Peer& peer, const Request& req) {
    peer.Upgrade(req.head);
    const std::string chunk(1 << 20, 'z');
    for (const Sent& f : rows[RowOf(req)].frames) {
      if (!peer.Send(ServerFrame(f.opcode, "", f.fin, f.length))) return;
      for (uint64_t left = f.with_payload ? f.length : 0; left > 0;) {
        size_t n = std::min<uint64_t>(left, chunk.size());
        if (!peer.Send(std::string_view(chunk).substr(0, n))) return;
        left -= n;
      }
    }
    peer.Drain();
  });
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    auto conn = Dial(server.Url(fmt::format("/{}", i)), "", 5s);
    ASSERT_TRUE(conn.has_value()) << conn.error().message();
    auto msg = (*conn)->ReadText();
    if (rows[i].want.empty()) {
      ASSERT_TRUE(msg.has_value()) << msg.error().message();
      EXPECT_EQ(msg->size(), kMaxMessage);
      EXPECT_EQ(msg->find_first_not_of('z'), std::string::npos);
    } else {
      ASSERT_FALSE(msg.has_value());
      EXPECT_EQ(msg.error().message(), rows[i].want);
    }
  }
}

}  // namespace
}  // namespace kst::ws
