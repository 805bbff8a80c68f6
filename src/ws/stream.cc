/*
 * Opens a TCP connection, with TLS on top when the endpoint asks for it, and moves bytes over it
 * under deadlines. Open resolves the name, tries the addresses in turn and runs the TLS handshake.
 * The socket is non-blocking: reads and writes try the call first and poll only when it would
 * block. Each Read or Write counts itself in users_ while it runs, so Close can mark the stream
 * closed and wake them, while the descriptor lives until the last one leaves. TLS calls also take
 * ssl_mu_, which is released before any wait.
 */
#include "ws/stream.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <thread>

namespace kst::ws {
namespace {

// A colon in the host means an IPv6 address, whose own colons would run into the port: "::1" and
// "443" give "[::1]:443".
std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != host.npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// Milliseconds poll may wait before `deadline`, rounded up; -1 for none.
int PollTimeout(Clock::time_point deadline) {
  if (deadline == kNoDeadline) return -1;
  auto left = deadline - Clock::now();
  // Zero makes poll look once without waiting, so a socket that is ready at that moment still
  // counts as ready.
  if (left <= Clock::duration::zero()) return 0;
  // Rounding down would turn the last 0.4 ms into 0, and the callers take an empty poll as a
  // timeout, so they would give up early.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  // The cap, about 11.6 days, keeps the cast within the range of int.
  return ms > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(ms);
}

// Name lookup cannot be given a time limit, so it runs on a thread of its
// own that is left to finish alone when the deadline comes first.
struct Lookup {
  task::Mutex mu;
  task::CondVar cv;
  bool done GUARDED_BY(mu) = false;
  int rc GUARDED_BY(mu) = 0;
  int err GUARDED_BY(mu) = 0;  // errno, for EAI_SYSTEM
  // Read without the lock once done: nothing writes it after that.
  addrinfo* list = nullptr;
  // The waiting caller and the lookup thread share the job, so the list is freed by whichever lets
  // go last, even when the caller timed out long before.
  ~Lookup() {
    if (list != nullptr) freeaddrinfo(list);
  }
};

Result<std::shared_ptr<Lookup>> Resolve(const Endpoint& ep,
                                        Clock::time_point deadline) {
  auto job = std::make_shared<Lookup>();
  // Host and port are copied, and the job is held by shared pointer, because the thread may
  // outlive both the call and `ep`.
  auto run = [job, host = ep.host, port = ep.port] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, getaddrinfo may list each address once per type, and every address
    // would be tried several times.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
    // Taken at once, before locking or signalling can change errno.
    int err = errno;
    task::MutexLock lock(&job->mu);
    job->rc = rc;
    job->err = err;
    job->list = list;
    job->done = true;
    job->cv.SignalAll();
  };
  try {
    std::thread(run).detach();
  } catch (const std::system_error&) {
    // With no thread to be had, the lookup runs here and can overrun the deadline. The lock is not
    // yet held, so run can take it, and the loop below finds done already set.
    run();
  }
  task::MutexLock lock(&job->mu);
  while (!job->done) {
    // Looking at done again lets a result that came in just as the wait ran out still be used.
    if (!job->cv.WaitUntil(&job->mu, deadline) && !job->done) {
      return Failf("dial tcp: lookup {}: i/o timeout", ep.host);
    }
  }
  if (job->rc != 0) {
    return Failf("dial tcp: lookup {}: {}", ep.host,
                 job->rc == EAI_SYSTEM ? std::strerror(job->err)
                                       : gai_strerror(job->rc));
  }
  return job;
}

// Connects one address; the socket is non-blocking from the start.
Result<int> ConnectOne(const addrinfo* ai, const std::string& address,
                       Clock::time_point deadline) {
  // The caller owns the descriptor that is returned; on failure it is closed here.
  int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                  ai->ai_protocol);
  if (fd < 0)
    return Failf("dial tcp {}: socket: {}", address, std::strerror(errno));
  // The failures after socket() go through this, so the descriptor is not leaked. Callers format
  // the errno text into `why` before close can change errno.
  auto fail = [&](std::string_view why) {
    close(fd);
    return Failf("dial tcp {}: {}", address, why);
  };
  if (connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
    // A non-blocking connect normally reports EINPROGRESS and goes on in the background; other
    // errors are final for this address.
    if (errno != EINPROGRESS) {
      return fail(fmt::format("connect: {}", std::strerror(errno)));
    }
    for (;;) {
      pollfd p{fd, POLLOUT, 0};
      int n = poll(&p, 1, PollTimeout(deadline));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(fmt::format("poll: {}", std::strerror(errno)));
      // Open looks for the word "timeout" in this text to stop trying further addresses, so the
      // two must change together.
      if (n == 0) return fail("i/o timeout");
      break;
    }
    // poll only tells that the attempt has ended, not how; SO_ERROR holds the outcome, 0 for a
    // connection that was made.
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return fail(fmt::format("connect: {}", std::strerror(err)));
  }
  int one = 1;
  // Turns off Nagle's algorithm, so a small write goes out without waiting for earlier data to be
  // acknowledged.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// The first reason in OpenSSL's error queue, which is then emptied.
std::string TlsReason() {
  unsigned long e = ERR_peek_error();
  // OpenSSL has no text for some codes and returns null for them; those are shown as a hexadecimal
  // number.
  const char* reason = e != 0 ? ERR_reason_error_string(e) : nullptr;
  std::string text = reason != nullptr ? reason
                     : e != 0          ? fmt::format("error {:#x}", e)
                                       : "unknown error";
  ERR_clear_error();
  return text;
}

// OpenSSL's own socket BIO writes with write(2), which raises SIGPIPE when
// the peer has gone; this one sends with MSG_NOSIGNAL.
struct BioSocket {
  // A copy of the stream's descriptor, set in Handshake. The BIO does not own it: destroying the
  // BIO frees this struct and leaves the socket open.
  int fd = -1;
  // Set once recv returns 0. OpenSSL asks for it through BIO_CTRL_EOF to tell an ended stream from
  // a failed read.
  bool eof = false;
};

BioSocket& SocketOf(BIO* b) {
  return *static_cast<BioSocket*>(BIO_get_data(b));
}

int BioWrite(BIO* b, const char* data, size_t n, size_t* written) {
  BIO_clear_retry_flags(b);
  ssize_t r = send(SocketOf(b).fd, data, n, MSG_NOSIGNAL);
  if (r >= 0) {
    *written = static_cast<size_t>(r);
    return 1;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
    // This flag makes SSL_get_error answer SSL_ERROR_WANT_WRITE, on which the callers poll and try
    // again. Without it the same return value reads as a hard error.
    BIO_set_retry_write(b);
  }
  return 0;
}

int BioRead(BIO* b, char* data, size_t n, size_t* got) {
  BIO_clear_retry_flags(b);
  ssize_t r = recv(SocketOf(b).fd, data, n, 0);
  if (r > 0) {
    *got = static_cast<size_t>(r);
    return 1;
  }
  if (r == 0) {
    SocketOf(b).eof = true;
  } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
    BIO_set_retry_read(b);
  }
  return 0;
}

long BioCtrl(BIO* b, int cmd, long, void*) {
  // OpenSSL flushes the BIO during the handshake and takes a result of 0 or less as failure.
  // Nothing is buffered here, so there is nothing to do but succeed.
  if (cmd == BIO_CTRL_FLUSH) return 1;
  if (cmd == BIO_CTRL_EOF) return SocketOf(b).eof ? 1 : 0;
  return 0;
}

const BIO_METHOD* SocketBioMethod() {
  // Built on first use and kept for the life of the program; initialisation of a local static is
  // thread-safe, so only one method table is made.
  static const BIO_METHOD* const method = [] {
    BIO_METHOD* m =
        BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "kst socket");
    BIO_meth_set_write_ex(m, BioWrite);
    BIO_meth_set_read_ex(m, BioRead);
    BIO_meth_set_ctrl(m, BioCtrl);
    BIO_meth_set_create(m, [](BIO* b) {
      BIO_set_data(b, new BioSocket);
      // Until a BIO is marked as initialised, OpenSSL refuses to read or write through it.
      BIO_set_init(b, 1);
      return 1;
    });
    BIO_meth_set_destroy(m, [](BIO* b) {
      delete static_cast<BioSocket*>(BIO_get_data(b));
      BIO_set_data(b, nullptr);
      return 1;
    });
    return m;
  }();
  return method;
}

struct CtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, CtxFree>;

// A client context that verifies peers against the system's roots and the
// PEM certificates in `extra_roots_pem`.
Result<CtxPtr> NewContext(std::string_view extra_roots_pem) {
  ERR_clear_error();
  CtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return Failf("tls: {}", TlsReason());
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  // With this a client handshake fails when the server's certificate chain does not verify.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  // Peers that drop TCP without a TLS close_notify end the stream like
  // any other end of stream.
  SSL_CTX_set_options(ctx.get(),
                      SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
  // Partial writes let SSL_write_ex succeed after a single record, and the moving buffer lets a
  // retry pass the same bytes from another address. WriteTls counts on the first to advance
  // through its data.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE |
                                  SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
    return Failf("tls: loading system roots: {}", TlsReason());
  }
  if (!extra_roots_pem.empty()) {
    BIO* in = BIO_new_mem_buf(extra_roots_pem.data(),
                              static_cast<int>(extra_roots_pem.size()));
    // Borrowed from the context, which keeps ownership, so it is not freed here.
    X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
    int added = 0;
    while (X509* cert = PEM_read_bio_X509(in, nullptr, nullptr, nullptr)) {
      if (X509_STORE_add_cert(store, cert) == 1) ++added;
      // The store takes a reference of its own, so this one is dropped whether or not the
      // certificate was added.
      X509_free(cert);
    }
    BIO_free(in);
    ERR_clear_error();  // the end of the PEM text reads as an error
    if (added == 0) return Fail("tls: no certificate in the extra roots");
  }
  return ctx;
}

// Loading the system's roots costs tens of milliseconds, so a context is
// made once for each set of extra roots and shared (SSL objects hold their
// own reference to it). Programs use one or two such sets.
task::Mutex contexts_mu;
// The contexts made so far, by their extra roots; never freed.
auto* contexts GUARDED_BY(contexts_mu) =
    new std::map<std::string, CtxPtr, std::less<>>;

Result<SSL_CTX*> ContextFor(std::string_view extra_roots_pem) {
  // Held while a context is built, so callers that ask for the same roots at the same time wait
  // and share one context instead of loading the roots twice.
  task::MutexLock lock(&contexts_mu);
  if (auto it = contexts->find(extra_roots_pem); it != contexts->end()) {
    return it->second.get();
  }
  // A failure is not stored, so the next call tries again.
  auto ctx = NewContext(extra_roots_pem);
  if (!ctx) return std::unexpected(ctx.error());
  // Taken before the move below empties ctx; the context itself stays where it is, and the pointer
  // remains valid.
  SSL_CTX* raw = ctx->get();
  contexts->emplace(std::string(extra_roots_pem), std::move(*ctx));
  return raw;
}

}  // namespace

Result<std::unique_ptr<Stream>> Stream::Open(const Endpoint& ep,
                                             Clock::time_point deadline,
                                             std::string_view extra_roots_pem) {
  auto lookup = Resolve(ep, deadline);
  if (!lookup) return std::unexpected(lookup.error());
  std::string address = JoinHostPort(ep.host, ep.port);
  // This text is returned only when the list is empty; otherwise the error of the last address
  // tried replaces it.
  Error last(fmt::format("dial tcp {}: no address found", address));
  std::unique_ptr<Stream> stream;
  // The addresses are tried in the resolver's order, all against the one deadline. `lookup` keeps
  // the list alive during the loop.
  for (const addrinfo* ai = (*lookup)->list; ai != nullptr; ai = ai->ai_next) {
    auto fd = ConnectOne(ai, address, deadline);
    if (fd) {
      // From here the stream owns the descriptor, so a failed TLS handshake closes it through the
      // destructor.
      stream.reset(new Stream(*fd));
      break;
    }
    last = fd.error();
    // Once the deadline has passed, the remaining addresses would have no time left. A refused
    // connection, in contrast, moves on to the next one.
    if (last.message().find("timeout") != std::string::npos) break;
  }
  if (!stream) return std::unexpected(last);
  if (ep.tls) {
    if (auto ok = stream->Handshake(ep, deadline, extra_roots_pem); !ok) {
      return std::unexpected(ok.error());
    }
  }
  return stream;
}

Status Stream::Handshake(const Endpoint& ep, Clock::time_point deadline,
                         std::string_view extra_roots_pem) {
  auto ctx = ContextFor(extra_roots_pem);
  if (!ctx) return std::unexpected(ctx.error());
  ERR_clear_error();
  // Stored in the member at once, so the destructor frees it on each failure below.
  ssl_ = SSL_new(*ctx);
  BIO* bio = ssl_ != nullptr ? BIO_new(SocketBioMethod()) : nullptr;
  if (bio == nullptr) return Failf("tls: {}", TlsReason());
  static_cast<BioSocket*>(BIO_get_data(bio))->fd = fd_;
  // Hands the BIO over to the SSL object, which uses it in both directions and frees it.
  SSL_set_bio(ssl_, bio, bio);

  // The certificate must name the host we dialled: an address is matched
  // against its IP entries, a name against its DNS entries (and sent as
  // the server name).
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
  // Allows "*.example.com" in a certificate but not a wildcard inside a label, such as
  // "w*.example.com".
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  // Large enough for either address family; only the return value of inet_pton is used, not the
  // parsed bytes.
  in6_addr probe;
  bool is_ip = inet_pton(AF_INET, ep.host.c_str(), &probe) == 1 ||
               inet_pton(AF_INET6, ep.host.c_str(), &probe) == 1;
  if (is_ip) {
    X509_VERIFY_PARAM_set1_ip_asc(param, ep.host.c_str());
  } else {
    X509_VERIFY_PARAM_set1_host(param, ep.host.c_str(), 0);
    SSL_set_tlsext_host_name(ssl_, ep.host.c_str());
  }

  for (;;) {
    // SSL_get_error also consults this thread's error queue, so an old entry left there could make
    // a plain "try again" look like a failure.
    ERR_clear_error();
    int r = SSL_connect(ssl_);
    if (r == 1) return {};
    int err = SSL_get_error(ssl_, r);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      auto ok = Wait(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline,
                     "tls handshake");
      if (!ok) return ok;
      continue;
    }
    // Asked first, because a rejected certificate also shows up as a general handshake error,
    // whose text says less than the verification result.
    long verify = SSL_get_verify_result(ssl_);
    if (verify != X509_V_OK) {
      ERR_clear_error();
      return Failf("tls: failed to verify certificate: {}",
                   X509_verify_cert_error_string(verify));
    }
    if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
      return Failf("tls handshake: {}",
                   errno != 0 ? std::strerror(errno) : "EOF");
    }
    return Failf("tls handshake: {}", TlsReason());
  }
}

Stream::~Stream() {
  // SSL_free leaves the socket open, as its BIO does not own it. fd_ is -1 once it has been
  // released, so it is not closed twice.
  if (ssl_ != nullptr) SSL_free(ssl_);
  if (fd_ >= 0) close(fd_);
}

// Each success must be paired with one Leave, which Read and Write ensure with their Guard. After
// Close has set closed_, no new user gets in.
Status Stream::Enter() {
  task::MutexLock lock(&state_mu_);
  if (closed_) return Fail(std::string(kUseOfClosed));
  ++users_;
  return {};
}

void Stream::Leave() {
  task::MutexLock lock(&state_mu_);
  // The last user out after Close does the release that Close had to put off; by then nobody is
  // left to be told of a close error.
  if (--users_ == 0 && closed_) (void)ReleaseLocked();
}

// The caller holds state_mu_. fd_ is set to -1 before close, so a second call finds nothing to do
// and succeeds.
Status Stream::ReleaseLocked() {
  if (fd_ < 0) return {};
  int fd = fd_;
  fd_ = -1;
  if (close(fd) != 0) return Failf("close: {}", std::strerror(errno));
  return {};
}

Status Stream::Wait(short events, Clock::time_point deadline,
                    std::string_view op) {
  for (;;) {
    // The timeout is worked out anew on each pass, so interruptions by signals do not stretch the
    // deadline.
    pollfd p{fd_, events, 0};
    int n = poll(&p, 1, PollTimeout(deadline));
    // An error or hang-up on the socket also counts as ready; the caller's next read or write then
    // reports what happened.
    if (n > 0) return {};
    if (n == 0) return Failf("{}: i/o timeout", op);
    if (errno != EINTR) return Failf("{}: {}", op, std::strerror(errno));
  }
}

Error Stream::IoError(std::string_view op, int err) const {
  // Close shuts the socket down under a running call, and the error this causes is reported as use
  // of a closed stream, not as a network fault.
  if (closed_) return Error(std::string(kUseOfClosed));
  return Error(fmt::format("{}: {}", op, std::strerror(err)));
}

Result<size_t> Stream::Read(std::span<char> buf, Clock::time_point deadline) {
  if (auto ok = Enter(); !ok) return std::unexpected(ok.error());
  // Declared only after Enter has succeeded, so Leave runs on every return below and not after a
  // refused Enter.
  struct Guard {
    Stream* s;
    ~Guard() { s->Leave(); }
  } guard{this};
  if (ssl_ != nullptr) return ReadTls(buf, deadline);
  for (;;) {
    // Tried before any wait, so bytes that have already arrived are returned even when the
    // deadline is past.
    ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) {
      // recv returns 0 both when the peer has ended the stream and after our own shutdown; closed_
      // tells the two apart.
      if (closed_) return Fail(std::string(kUseOfClosed));
      return Fail("EOF");
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return std::unexpected(IoError("read", errno));
    }
    if (auto ok = Wait(POLLIN, deadline, "read"); !ok) {
      return std::unexpected(ok.error());
    }
  }
}

Result<size_t> Stream::ReadTls(std::span<char> buf,
                               Clock::time_point deadline) {
  for (;;) {
    int err = 0;
    int saved_errno = 0;
    std::string reason;
    {
      // An SSL object must not be used by two threads at once. The lock ends with this block, so a
      // writer can get on while a reader waits for data.
      task::MutexLock lock(&ssl_mu_);
      ERR_clear_error();
      size_t got = 0;
      if (SSL_read_ex(ssl_, buf.data(), buf.size(), &got) == 1) return got;
      // Saved before the calls below can change errno. SSL_get_error must in turn run on this
      // thread before the queue is cleared.
      saved_errno = errno;
      err = SSL_get_error(ssl_, 0);
      if (err == SSL_ERROR_SSL) reason = TlsReason();
      ERR_clear_error();
    }
    switch (err) {
      case SSL_ERROR_WANT_READ:
      // A TLS read may have to send protocol data first, so the direction to wait for comes from
      // OpenSSL and not from the kind of call.
      case SSL_ERROR_WANT_WRITE:
        if (auto ok = Wait(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT,
                           deadline, "read");
            !ok) {
          return std::unexpected(ok.error());
        }
        continue;
      case SSL_ERROR_ZERO_RETURN:
        if (closed_) return Fail(std::string(kUseOfClosed));
        return Fail("EOF");
      case SSL_ERROR_SYSCALL:
        if (saved_errno == 0)
          return Fail(closed_ ? std::string(kUseOfClosed) : "EOF");
        return std::unexpected(IoError("read", saved_errno));
      default:
        if (closed_) return Fail(std::string(kUseOfClosed));
        return Failf("read: tls: {}", reason.empty() ? "error" : reason);
    }
  }
}

// Succeeds only when all of `data` has been taken; after a failure some leading part may already
// have been sent. Empty data sends nothing but still fails on a closed stream.
Status Stream::Write(std::string_view data, Clock::time_point deadline) {
  if (auto ok = Enter(); !ok) return ok;
  struct Guard {
    Stream* s;
    ~Guard() { s->Leave(); }
  } guard{this};
  if (ssl_ != nullptr) return WriteTls(data, deadline);
  while (!data.empty()) {
    ssize_t n = send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return std::unexpected(IoError("write", errno));
    }
    if (auto ok = Wait(POLLOUT, deadline, "write"); !ok) return ok;
  }
  return {};
}

Status Stream::WriteTls(std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    int err = 0;
    int saved_errno = 0;
    std::string reason;
    {
      task::MutexLock lock(&ssl_mu_);
      ERR_clear_error();
      size_t put = 0;
      if (SSL_write_ex(ssl_, data.data(), data.size(), &put) == 1) {
        // A record holds at most 16384 bytes, so 40000 bytes may go out as 16384, 16384 and 7232
        // in three passes.
        data.remove_prefix(put);
        continue;
      }
      saved_errno = errno;
      err = SSL_get_error(ssl_, 0);
      if (err == SSL_ERROR_SSL) reason = TlsReason();
      ERR_clear_error();
    }
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      auto ok = Wait(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline,
                     "write");
      if (!ok) return ok;
      // `data` is unchanged here, so the next pass offers the same bytes again, as OpenSSL
      // requires after an unfinished write.
      continue;
    }
    if (err == SSL_ERROR_SYSCALL && saved_errno != 0) {
      return std::unexpected(IoError("write", saved_errno));
    }
    if (closed_) return Fail(std::string(kUseOfClosed));
    return Failf("write: tls: {}", reason.empty() ? "error" : reason);
  }
  return {};
}

Status Stream::Close(bool notify) {
  {
    task::MutexLock lock(&state_mu_);
    if (closed_) return Fail(std::string(kUseOfClosed));
    // Set before the shutdown below, so the calls it wakes already see the stream as closed. A
    // second Close fails in the check above.
    closed_ = true;
  }
  if (ssl_ != nullptr && notify) {
    // One try: a peer that does not take the alert now will see the end
    // of the TCP stream instead.
    task::MutexLock lock(&ssl_mu_);
    SSL_shutdown(ssl_);
    ERR_clear_error();
  }
  task::MutexLock lock(&state_mu_);
  // Wakes a reader or writer waiting in poll; the descriptor itself stays
  // until the last of them has left.
  shutdown(fd_, SHUT_RDWR);
  // The last user's Leave closes the descriptor. Closing it now could let the system give the same
  // number to another file while a call still uses it.
  if (users_ > 0) return {};
  return ReleaseLocked();
}

}  // namespace kst::ws
