// The writing side of one hub connection.
//
// Everything the hub sends a connection goes through its outbox. A push
// made while nothing is queued or being written is written at once by the
// pushing task, bounded by a 2 ms deadline when the stream takes one; what
// does not leave in time (and everything pushed while something is
// queued) waits, without limit, for the outbox's writer thread. Bytes
// leave in the order in which they were pushed.
//
// Lock order: the hub lock is taken before an outbox's own lock, never the
// reverse. Push runs inside tasks (hub lock held); the writer thread never
// takes the hub lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "hubclient/stream.h"
#include "task/mutex.h"
#include "task/thread_annotations.h"
#include "task/threads.h"

namespace kst::hub {

// The capability of a stream to bound a write by a deadline. Unix sockets
// have it; relay channels and ssh pipes do not.
class DeadlineWriter {
 public:
  virtual ~DeadlineWriter() = default;
  // Writes `bytes` until all are written or `deadline` passes, and returns
  // how many were written. Fails only for an error other than the deadline
  // passing (the peer has gone, ...).
  virtual Result<size_t> WriteUntil(
      std::string_view bytes,
      std::chrono::steady_clock::time_point deadline) = 0;
};

// How long an inline write may hold the pushing task (and so the hub).
inline constexpr std::chrono::milliseconds kInlineWriteLimit{2};

class Outbox {
 public:
  // An open outbox writing to `w`, its writer thread started in `threads`.
  // When `w` is also a DeadlineWriter, pushes may be written inline. When
  // no writer thread can be started the outbox is closed at once and `w`
  // shut down.
  Outbox(std::shared_ptr<hubclient::Stream> w, task::ThreadGroup& threads);
  // Closes the outbox; the writer goes on with what is queued.
  ~Outbox();
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // Hands `bytes` over for writing; dropped when the outbox is closed. A
  // write error closes the outbox (the bytes are dropped). Blocks at most
  // about 2 ms.
  void Push(std::string bytes);

  // Later pushes are dropped; the writer writes what is queued, in order,
  // then shuts the stream down. Never blocks on the stream.
  void Close();

  bool Closed() const;

 private:
  struct State;
  static void WriterMain(const std::shared_ptr<State>& s);

  std::shared_ptr<State> s_;
};

}  // namespace kst::hub
