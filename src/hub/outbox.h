// The writing side of one hub connection.
//
// Everything the hub sends a connection goes through its outbox. A push
// made while nothing is queued or being written is written at once by the
// pushing task, bounded by a 2 ms deadline when the stream takes one; what
// does not leave in time (and everything pushed while something is
// queued) waits for the outbox's writer, a job on a pooled thread that
// runs only while something waits. Bytes leave in the order in which they
// were pushed. An answer may be kept back (PushLater) until the thread that
// made it has finished with the message it answers, and leaves before
// anything pushed after it. A connection whose unread output passes a
// generous bound is closed rather than let grow the hub without end.
//
// Lock order: the hub lock is taken before an outbox's own lock, never the
// reverse. Push runs inside tasks (hub lock held); the writer never takes
// the hub lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "hubclient/stream.h"
#include "task/mutex.h"
#include "task/pool.h"
#include "task/thread_annotations.h"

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

// How many bytes may wait for a connection that does not read before it
// is closed: far more than any client that reads at all falls behind.
inline constexpr size_t kOutboxLimit = size_t{64} << 20;

// What became of a push.
enum class Pushed {
  kSent,       // written, or queued for the writer
  kDropped,    // not sent: the outbox is closed (now or before)
  kOverLimit,  // not sent, since with it more than the bound would wait:
               // the outbox is closed now, what waited dropped, the
               // stream shut down
};

class Outbox {
 public:
  // An open outbox writing to `w`, whose writer runs on `pool` when it is
  // needed. When `w` is also a DeadlineWriter, pushes may be written
  // inline. At most `limit` bytes wait at a time, unless one push alone
  // is bigger.
  Outbox(std::shared_ptr<hubclient::Stream> w, task::Pool& pool,
         size_t limit = kOutboxLimit);
  // Closes the outbox; the writer goes on with what is queued.
  ~Outbox();
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // Hands `bytes` over for writing; dropped when the outbox is closed. A
  // write error closes the outbox (the bytes are dropped), and so does a
  // push that would make more than the limit wait, or one for which no
  // writer can be started (then the stream is shut down too, so that its
  // reader ends). Blocks at most about 2 ms.
  Pushed Push(std::string bytes);

  // Keeps `bytes` back, to be pushed by Flush, or ahead of the next Push,
  // PushLater or Close, whichever comes first. For an answer whose writing
  // wakes its reader while the pushing thread still has work to finish:
  // the reader often waits for that thread to let go of its core, so the
  // answer leaves once that work is done. Dropped (and kDropped) when the
  // outbox is closed; otherwise kSent, and what became of the bytes is
  // told by the push that writes them.
  Pushed PushLater(std::string bytes);
  // Pushes what PushLater kept back, as Push would; kSent when nothing
  // waits.
  Pushed Flush();

  // Later pushes are dropped; the writer writes what is queued, in order,
  // then shuts the stream down. Never blocks on the stream.
  void Close();

  bool Closed() const;

 private:
  struct State;
  // Writes what is queued, then ends (leaving its thread to the pool).
  static void WriterMain(const std::shared_ptr<State>& s);

  std::shared_ptr<State> s_;
};

}  // namespace kst::hub
