// The writing side of one hub connection.
//
// Everything the hub sends a connection goes through its outbox. A push
// made while nothing is queued or being written is written at once by the
// pushing task, bounded by a 2 ms deadline when the stream takes one; what
// does not leave in time (and everything pushed while something is
// queued) waits. On a socket it waits as data: the socket is watched in
// the runtime's poller for room, and a runner writes what fits each time
// there is some, so a connection that does not read its answers holds no
// thread. A stream that cannot be polled (a relay channel, ssh pipes) has
// a writer, a job on a pooled thread that runs only while something waits.
// Bytes leave in the order in which they were pushed. An answer may be
// kept back (PushLater) until the thread that made it has finished with
// the message it answers, and leaves before anything pushed after it. A
// connection whose unread output passes a generous bound is closed rather
// than let grow the hub without end.
//
// Lock order: the hub lock is taken before an outbox's own lock, and that
// before the runtime's poller and runners; never the reverse. Push runs
// inside tasks (hub lock held); the writing of what waits never takes the
// hub lock.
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
#include "task/thread_annotations.h"

namespace kst::task {
class Runtime;
}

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

// The capability of a stream to be waited on for room in the runtime's
// poller: a socket, through its descriptor. Such a stream is also a
// DeadlineWriter, whose writes with a deadline already passed write what
// fits without waiting.
class PolledWriter {
 public:
  virtual ~PolledWriter() = default;
  // The descriptor to watch; it stays open as long as the stream.
  virtual int WriteFd() const = 0;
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
  // An open outbox writing to `w`. What waits is written by `rt`'s runners
  // once the socket has room when `w` is a PolledWriter and a
  // DeadlineWriter, else by a writer on `rt`'s pool (also when the poller
  // refuses the socket). When `w` is a DeadlineWriter, pushes may be
  // written inline. At most `limit` bytes wait at a time, unless one push
  // alone is bigger. `rt` must outlive what waits to be written.
  Outbox(std::shared_ptr<hubclient::Stream> w, task::Runtime& rt,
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

  // Later pushes are dropped; what is queued is written, in order, then
  // the stream is shut down. Never blocks on the stream.
  void Close();

  bool Closed() const;

 private:
  struct State;
  // Writes what fits now, then watches for room again while anything is
  // left (a runner's job once the socket has room).
  static void WriteWhatFits(const std::shared_ptr<State>& s);
  // Writes what is queued, waiting in each write, then ends (leaving its
  // thread to the pool): for a stream that cannot be polled.
  static void WriterMain(const std::shared_ptr<State>& s);

  std::shared_ptr<State> s_;
};

}  // namespace kst::hub
