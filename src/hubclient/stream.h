// Byte streams that carry hub lines.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kst::hubclient {

// A system call's failure, kept in an error's chain so callers can tell
// causes apart (a sandbox refusing a socket, for instance).
struct SystemError : ErrorDetail {
  explicit SystemError(int e) : err(e) {}
  int err;  // the errno value
};

// An error "<what>: <strerror(err)>" carrying SystemError{err}.
Error SystemFailure(std::string_view what, int err);

// The detail of a read that found nothing to read and did not wait for
// it (UnixStream::ReadNow).
struct WouldBlock : ErrorDetail {};

class Reader {
 public:
  virtual ~Reader() = default;
  // Blocks until some bytes are there; returns how many were read, 0 at
  // the end of input, or the read's error.
  virtual Result<size_t> Read(std::span<char> buffer) = 0;
};

// Reads a descriptor it does not own (a pipe, standard input) with
// read(2); an interrupted read is tried again.
class FdReader : public Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  Result<size_t> Read(std::span<char> buffer) override;

 private:
  int fd_;
};

// A two-way stream. One thread may Read while others Write, Close or
// Shutdown.
class Stream : public Reader {
 public:
  // Writes all of `bytes` or fails.
  virtual Status Write(std::string_view bytes) = 0;
  // Ends this side's part of the conversation: a socket shuts down its
  // writing side only, so the peer reads end of input and this side goes
  // on reading until the peer closes; other streams close outright.
  virtual void Close() = 0;
  // Stops the stream in both directions for good; a Read blocked on
  // another thread returns.
  virtual void Shutdown() = 0;
  // The process at the other end, as the system tells it; -1 when it
  // cannot be told (a stream that is no socket, another system).
  virtual int PeerPid() const { return -1; }
};

// A connected Unix-domain stream socket, owned (closed on destruction).
// Writes never raise SIGPIPE.
class UnixStream : public Stream {
 public:
  // Takes `fd` over.
  explicit UnixStream(int fd);
  ~UnixStream() override;
  UnixStream(const UnixStream&) = delete;
  UnixStream& operator=(const UnixStream&) = delete;

  int fd() const { return fd_; }

  Result<size_t> Read(std::span<char> buffer) override;
  // Read without waiting: fails with a WouldBlock detail when nothing is
  // there yet. For a reader that waits for the descriptor elsewhere (a
  // poller) rather than in the read.
  Result<size_t> ReadNow(std::span<char> buffer);
  Status Write(std::string_view bytes) override;
  // Writes `bytes` until all are written or `deadline` passes, and returns
  // how many were written. Fails only for an error other than the deadline
  // passing (the peer has gone, ...). Each write is non-blocking, so a
  // read blocked on another thread is not disturbed.
  Result<size_t> WriteUntil(std::string_view bytes,
                            std::chrono::steady_clock::time_point deadline);
  void Close() override;  // shuts down the writing side
  void Shutdown() override;
  // The process that listened where this stream was dialled (the hub),
  // as it was when it began to listen.
  int PeerPid() const override;

 private:
  int fd_;
};

// Who is at the other end of a connected Unix-domain socket: the
// effective uid (and, where the system tells, the process id; 0 when not)
// that its process had when it connected or started listening, as this
// process's user and pid namespaces show them. A uid the user namespace
// does not map shows as the kernel's overflow uid.
struct PeerCred {
  uid_t uid = 0;
  pid_t pid = 0;
};
// The peer of the connected socket `fd`; fails with "peer credentials:
// <reason>" (SystemError) when the system cannot tell.
Result<PeerCred> PeerCredOf(int fd);

// How long Dial waits for room in the queue of a listener that accepts
// nothing (a hub out of descriptors); a listener that accepts makes room
// at once.
inline constexpr std::chrono::milliseconds kDialWait{3000};

// Connects to the Unix socket at `path`. Failures read
// "dial unix <path>: <reason>" and keep the errno as SystemError; a
// listener whose queue stays full for `wait` fails with EAGAIN. Blocks
// for `wait` at most.
Result<std::unique_ptr<UnixStream>> Dial(
    const std::string& path, std::chrono::milliseconds wait = kDialWait);

}  // namespace kst::hubclient
