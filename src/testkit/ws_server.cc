/*
 * Serves loopback connections for tests, with the WebSocket bytes built and parsed by hand. An
 * accepting thread starts one thread per connection, which completes TLS if asked, wraps the
 * socket in a WsPeer, reads the request head and calls the test's handler. The handler normally
 * answers with Upgrade before it exchanges frames through Send, ReadFrame or ReadMessage. TLS
 * servers share one set of keys and certificates from TestPki. Shutting down goes in a fixed
 * order: the accepting thread, then the handlers, then the socket and TLS context they used.
 */
#include "testkit/ws_server.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "base/fatal.h"
#include "ws/handshake.h"

namespace kst::testkit {
namespace {

// The server writes to clients that may have gone.
const bool kSigpipeIgnored = [] {
  // SSL_write cannot be given MSG_NOSIGNAL as send is, so a write to a closed connection would end
  // the test program. This runs during static initialisation and holds for the whole process.
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();

std::string ToPem(X509* cert) {
  BIO* out = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(out, cert);
  char* data = nullptr;
  // data points into the BIO's own buffer, so the string must be copied out before BIO_free.
  long n = BIO_get_mem_data(out, &data);
  std::string pem(data, n);
  BIO_free(out);
  return pem;
}

std::string ToPem(EVP_PKEY* key) {
  BIO* out = BIO_new(BIO_s_mem());
  // With no cipher given the key is written unencrypted, so the server can load it without a
  // passphrase.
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
  // Certificates of one issuer need distinct serial numbers. The plain counter is enough because
  // the calls all come from the one-time initialisation in TestPki.
  static int serial = 1;
  X509* x = X509_new();
  // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
  // Valid from an hour ago until a day from now, in seconds, which leaves room for small clock
  // differences.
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
  // The extension code takes its subject from this context. The "hash" key identifier is computed
  // from the subject's public key, so the key must be set before this point.
  X509V3_set_ctx(&ctx, issuer != nullptr ? issuer : x, x, nullptr, nullptr, 0);
  std::vector<std::pair<int, const char*>> exts = {
      {NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE"},
      {NID_key_usage,
       ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature"},
      {NID_subject_key_identifier, "hash"},
  };
  // Clients that connect by address compare it with the IP entry of the alternative names, not
  // with the common name.
  if (!ca) {
    exts.push_back({NID_subject_alt_name, "IP:127.0.0.1"});
    exts.push_back({NID_ext_key_usage, "serverAuth"});
  }
  for (auto [nid, value] : exts) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    // X509_add_ext stores a copy, so the extension made here is still ours to free.
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // The signature covers all the fields and extensions, so nothing may be changed after it.
  X509_sign(x, issuer_key != nullptr ? issuer_key : key, EVP_sha256());
  return x;
}

}  // namespace

const Pki& TestPki() {
  // C++ runs this initialiser once, even when several threads arrive together, so servers and
  // clients in one program see the same authority. The PEM strings hold all that is needed, and
  // the OpenSSL objects are freed at the end.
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

// The length takes the shortest form: 5 is one byte 0x05, 300 is 126 followed by 0x01 0x2c, and
// 70000 is 127 followed by eight bytes. An overriding length changes only this header; the body
// keeps the payload's real size.
std::string ServerFrame(int opcode, std::string_view payload, bool fin,
                        std::optional<uint64_t> length, const char* mask) {
  uint64_t n = length.value_or(payload.size());
  // A final text frame starts with 0x81. The opcode is not cut to four bits, so a test can set
  // reserved bits through it: 0x41 gives 0xc1.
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
    // The four mask bytes repeat along the payload. They are taken as raw bytes, so a zero among
    // them does not end the mask.
    for (size_t i = 0; i < body.size(); ++i) body[i] ^= mask[i % 4];
  }
  return f + body;
}

std::string CloseFrame(int code, std::string_view reason) {
  std::string payload;
  // The code goes high byte first: 1000 becomes 0x03 0xe8. A reason above 123 bytes makes the
  // payload exceed the 125 that the protocol allows a control frame; this is not checked, so a
  // test can send one.
  payload += static_cast<char>(code >> 8);
  payload += static_cast<char>(code & 0xff);
  payload += reason;
  return ServerFrame(8, payload);
}

// ---- WsPeer --------------------------------------------------------------

WsPeer::~WsPeer() {
  // The peer owns both. Freeing the SSL object leaves the descriptor open, because SSL_set_fd does
  // not hand over ownership, so it is closed separately and afterwards.
  if (ssl_ != nullptr) SSL_free(ssl_);
  close(fd_);
}

bool WsPeer::Send(std::string_view data) {
  // Held until all of data is out, since one write may take only a part and another sender's bytes
  // could slip in between. On false, some of the data may already have been sent.
  task::MutexLock lock(&write_mu_);
  while (!data.empty()) {
    long n = ssl_ != nullptr
                 ? SSL_write(ssl_, data.data(), static_cast<int>(data.size()))
                 : send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(n);
  }
  return true;
}

long WsPeer::RecvSome(char* p, size_t n) {
  long r = ssl_ != nullptr ? SSL_read(ssl_, p, static_cast<int>(n))
                           : recv(fd_, p, n, 0);
  return r < 0 ? 0 : r;
}

// Reads exactly n bytes or fails, and a failure may have used up some of them. Zero bytes succeed
// without touching the stream, which lets ReadFrame accept an empty payload.
bool WsPeer::Recv(char* p, size_t n) {
  while (n > 0) {
    long r = RecvSome(p, n);
    if (r == 0) return false;
    p += r;
    n -= r;
  }
  return true;
}

// A byte that does arrive is consumed, so after a false result the stream no longer starts at a
// frame boundary.
bool WsPeer::AtEof() {
  char c;
  return RecvSome(&c, 1) == 0;
}

void WsPeer::Drain() {
  char buf[4096];
  while (RecvSome(buf, sizeof buf) > 0) {
  }
}

std::string WsPeer::Head() {
  std::string head;
  char c;
  while (!head.ends_with("\r\n\r\n") && Recv(&c, 1)) head += c;
  // Cutting two bytes removes the blank line but keeps the "\r\n" of the last header, which Header
  // needs to find where that value ends.
  return head.substr(0, head.size() >= 4 ? head.size() - 2 : 0);
}

std::string WsPeer::Header(std::string_view head, std::string_view name) {
  // The leading "\r\n" ties the match to the start of a line and passes over the request line. The
  // name must match in case and be followed by one space; the first match wins.
  std::string needle = fmt::format("\r\n{}: ", name);
  size_t at = head.find(needle);
  if (at == head.npos) return "";
  size_t from = at + needle.size();
  return std::string(head.substr(from, head.find("\r\n", from) - from));
}

bool WsPeer::Upgrade(std::string_view head, std::string_view after) {
  return Send(
      fmt::format("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                  "Connection: Upgrade\r\nSec-WebSocket-Accept: {}\r\n\r\n{}",
                  ws::AcceptFor(Header(head, "Sec-WebSocket-Key")), after));
}

std::optional<Frame> WsPeer::ReadFrame() {
  unsigned char h[2];
  if (!Recv(reinterpret_cast<char*>(h), 2)) return std::nullopt;
  Frame f;
  f.fin = (h[0] & 0x80) != 0;
  f.opcode = h[0] & 0x0f;
  f.masked = (h[1] & 0x80) != 0;
  uint64_t n = h[1] & 0x7f;
  // 126 and 127 are not lengths but markers for a 2-byte or 8-byte field that follows. The bytes
  // 0x01 0x2c then build up to 1 * 256 + 44 = 300.
  if (n >= 126) {
    f.length_bytes = n == 126 ? 2 : 8;
    unsigned char ext[8];
    if (!Recv(reinterpret_cast<char*>(ext), f.length_bytes)) {
      return std::nullopt;
    }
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

std::optional<std::string> WsPeer::ReadMessage() {
  for (;;) {
    std::optional<Frame> f = ReadFrame();
    // Opcode 8 is a close and 9 a ping, whose payload goes back in a pong (10). Text (1) and
    // binary (2) are returned without looking at fin; pongs and continuation frames are dropped.
    if (!f || f->opcode == 8) return std::nullopt;
    if (f->opcode == 9) {
      Send(ServerFrame(10, f->payload));
      continue;
    }
    if (f->opcode == 1 || f->opcode == 2) return std::move(f->payload);
  }
}

// The descriptor stays open until the destructor, so its number cannot be reused while another
// thread is still reading from it.
void WsPeer::Shutdown() { shutdown(fd_, SHUT_RDWR); }

void WsPeer::WaitForever() {
  // A zero time means no limit to setsockopt. The send limit set in AcceptLoop stays in force.
  timeval none{};
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
}

// ---- WsServer ------------------------------------------------------------

WsServer::WsServer(bool tls, Handler handler)
    : tls_(tls), handler_(std::move(handler)) {
  if (tls_) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    const Pki& pki = TestPki();
    BIO* cert = BIO_new_mem_buf(pki.cert_pem.data(), -1);
    BIO* key = BIO_new_mem_buf(pki.key_pem.data(), -1);
    X509* x = PEM_read_bio_X509(cert, nullptr, nullptr, nullptr);
    EVP_PKEY* k = PEM_read_bio_PrivateKey(key, nullptr, nullptr, nullptr);
    SSL_CTX_use_certificate(ctx_, x);
    SSL_CTX_use_PrivateKey(ctx_, k);
    // The context holds its own references to the certificate and the key, so these can go.
    X509_free(x);
    EVP_PKEY_free(k);
    BIO_free(cert);
    BIO_free(key);
  }
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so the kernel picks a free one and test programs running side by side do not
  // collide; getsockname then tells which.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    FatalErrno("bind");
  }
  if (listen(listen_fd_, 16) != 0) FatalErrno("listen");
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, because the loop and the handlers it starts use the socket and the TLS context
  // at once.
  accepter_ = std::thread([this] { AcceptLoop(); });
}

WsServer::~WsServer() {
  shutdown(listen_fd_, SHUT_RDWR);  // wakes accept
  // Once this thread has ended no handler can be added, so the Wait below gets them all. The
  // listening socket is closed only after that, so accept4 cannot meet a reused number. A handler
  // that does not return holds up the destructor.
  accepter_.join();
  Wait();
  close(listen_fd_);
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
}

std::string WsServer::Url(std::string_view path) const {
  return fmt::format("{}://127.0.0.1:{}{}", tls_ ? "wss" : "ws", port_, path);
}

void WsServer::Wait() {
  std::vector<std::thread> done;
  {
    task::MutexLock lock(&mu_);
    // The threads are taken out under the lock but joined without it, so that AcceptLoop can go on
    // adding connections. Those added later are left for the next call. A handler must not call
    // this, as it would join itself.
    done.swap(handlers_);
  }
  for (auto& t : done) t.join();
}

void WsServer::AcceptLoop() {
  for (;;) {
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    // Set before the handler's thread starts, so the TLS handshake and the reading of the head are
    // limited too.
    timeval limit{.tv_sec = 20, .tv_usec = 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    int one = 1;
    // Small frames go out at once instead of waiting for earlier data to be acknowledged.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    task::MutexLock lock(&mu_);
    handlers_.emplace_back([this, fd] { Serve(fd); });
  }
}

void WsServer::Serve(int fd) {
  SSL* ssl = nullptr;
  if (tls_) {
    ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    // Until a WsPeer exists nothing else owns the descriptor and the SSL object, so this path
    // releases both itself. The handler is not called.
    if (SSL_accept(ssl) != 1) {  // the client refused the certificate
      SSL_free(ssl);
      close(fd);
      return;
    }
  }
  // Lives until the handler returns and then closes the connection, so a handler must not leave
  // the peer with a thread that outlasts it.
  WsPeer peer(fd, ssl);
  Request req;
  req.head = peer.Head();
  size_t sp = req.head.find(' ');
  if (sp != std::string::npos) {
    // For "GET /a?b HTTP/1.1", sp is 3 and the next space is at 8, so the 4 characters from index
    // 4 give "/a?b". A head without a space leaves the path empty, and the handler still runs.
    req.path = req.head.substr(sp + 1, req.head.find(' ', sp + 1) - sp - 1);
  }
  handler_(peer, req);
}

UntrustedTlsServer::UntrustedTlsServer()
    : server_(true, [this](WsPeer& peer, const WsServer::Request&) {
        // Reached only after SSL_accept has succeeded, so a client that refuses the certificate is
        // not counted.
        ++served_;
        peer.Send(
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
            "Content-Length: 2\r\nConnection: close\r\n\r\n{}");
      }) {}

std::string UntrustedTlsServer::Origin() const {
  return "https://127.0.0.1:" + std::to_string(server_.port());
}

int UntrustedTlsServer::Served() {
  // Waiting first lets connections still in progress finish and be counted before the number is
  // read.
  server_.Wait();
  return served_;
}

}  // namespace kst::testkit
