// A byte stream over TCP, or TLS over TCP, that one thread may read while
// another writes and a third closes it. Every call that can block takes a
// deadline.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <span>
#include <string_view>

#include "base/error.h"
#include "task/mutex.h"
#include "task/thread_annotations.h"
#include "ws/url.h"

typedef struct ssl_st SSL;

namespace kst::ws {

using Clock = std::chrono::steady_clock;
inline constexpr Clock::time_point kNoDeadline = Clock::time_point::max();

// The text of a call made on, or woken by, a stream closed on this side.
inline constexpr std::string_view kUseOfClosed =
    "use of closed network connection";

class Stream {
 public:
  // Connects to ep.host:ep.port and, for ep.tls, runs a TLS handshake that
  // checks the certificate chain against the system's roots plus the PEM
  // certificates in `extra_roots_pem`, and checks that the certificate
  // names ep.host. Blocks until done or `deadline`; when the deadline runs
  // out the error's text contains "timeout". On failure nothing is left
  // open.
  static Result<std::unique_ptr<Stream>> Open(const Endpoint& ep,
                                              Clock::time_point deadline,
                                              std::string_view extra_roots_pem);

  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  // REQUIRES: no call in progress.
  ~Stream();

  // Reads between 1 and buf.size() bytes; blocks until some arrive. Fails
  // with "EOF" at the end of the stream, "read: i/o timeout" at the
  // deadline, kUseOfClosed once Close was called. One reader at a time.
  Result<size_t> Read(std::span<char> buf,
                      Clock::time_point deadline = kNoDeadline);

  // Writes all of `data`; blocks while the peer does not take it. Fails
  // with "write: i/o timeout" at the deadline, kUseOfClosed once Close was
  // called. One writer at a time (callers serialise writes).
  Status Write(std::string_view data, Clock::time_point deadline = kNoDeadline);

  // Ends the connection. Calls blocked in Read or Write wake and fail with
  // kUseOfClosed; the descriptor is released when the last of them has
  // returned, so it is never reused under a running call. With `notify`, a
  // TLS stream first tells the peer it is closing (REQUIRES then: no Write
  // in progress). A second Close fails with kUseOfClosed.
  Status Close(bool notify);

 private:
  explicit Stream(int fd) : fd_(fd) {}
  Status Handshake(const Endpoint& ep, Clock::time_point deadline,
                   std::string_view extra_roots_pem);
  Status Enter() EXCLUDES(state_mu_);
  void Leave() EXCLUDES(state_mu_);
  Status ReleaseLocked() REQUIRES(state_mu_);
  Status Wait(short events, Clock::time_point deadline, std::string_view op);
  Error IoError(std::string_view op, int err) const;
  Result<size_t> ReadTls(std::span<char> buf, Clock::time_point deadline);
  Status WriteTls(std::string_view data, Clock::time_point deadline);

  // Released (under state_mu_) only once no call inside Read or Write
  // uses it, so those read it without the lock.
  int fd_;
  // An SSL object takes one call at a time, once the stream is shared.
  task::Mutex ssl_mu_;
  SSL* ssl_ PT_GUARDED_BY(ssl_mu_) = nullptr;

  task::Mutex state_mu_;
  std::atomic<bool> closed_ = false;
  int users_ GUARDED_BY(state_mu_) = 0;  // calls inside Read or Write
};

}  // namespace kst::ws
