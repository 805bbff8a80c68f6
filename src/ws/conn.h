// A small WebSocket client (RFC 6455) for browser and app debug endpoints
// and the relay server: it dials over TCP or TLS, sends text messages as
// single masked frames, and reads whole messages while answering pings and
// close frames by itself. Text and binary messages are not told apart.
//
// Thread safety: WriteText may be called from any number of threads at
// once (each frame goes out whole); one thread at a time calls ReadText;
// Close may be called from any thread, and wakes a ReadText waiting on it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "task/mutex.h"
#include "task/thread_annotations.h"
#include "ws/close_error.h"
#include "ws/handshake.h"
#include "ws/reader.h"
#include "ws/stream.h"

namespace kst::ws {

// The largest frame a reader accepts, and the largest message however
// many frames it is split into.
inline constexpr uint64_t kMaxMessage = uint64_t{1} << 28;

struct DialOptions {
  // PEM certificates trusted as roots besides the system's, for servers
  // whose chain ends in a private authority (tests trust their own this
  // way).
  std::string extra_roots_pem;
  // The largest message ReadText takes, at most kMaxMessage: a peer whose
  // messages have a smaller use is held to it.
  uint64_t max_message = kMaxMessage;
};

// Marks ReadText's error for a message past its bound.
struct TooLargeDetail : ErrorDetail {};

class Conn {
 public:
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  // Drops the network connection without a close frame when Close was not
  // called. REQUIRES: no call in progress on another thread.
  ~Conn();

  // The next whole message, its frames joined, as bytes unchecked. Pings
  // are answered with pongs and pongs ignored on the way; control frames
  // may come between the frames of a message. Blocks without a time limit.
  // Fails with:
  //  - an error carrying a CloseError (IsClosed holds) when the peer sent
  //    a close frame; a close frame echoing its status code was sent back
  //    and the connection stays open until Close;
  //  - "websocket message too large" (with a TooLargeDetail) when a frame,
  //    or the message it belongs to, would pass the bound it was dialled
  //    with (DialOptions::max_message), before its payload is read;
  //  - "EOF" / "unexpected EOF" when the connection ends between / inside
  //    frames, kUseOfClosed after Close, or the read error as it is.
  // After a failure the connection is good only for Close.
  Result<std::string> ReadText();

  // Sends `text` as one text message in a single masked frame. Blocks
  // while the peer does not take the bytes; fails with the write's error.
  Status WriteText(std::string_view text);

  // Sends a close frame with no payload, then ends the network connection
  // and returns the error of that. A close frame that cannot go out within
  // a second (another write stuck behind a peer that does not read) is
  // skipped; failures to send it are ignored. A second Close fails with
  // kUseOfClosed.
  Status Close();

 private:
  friend Result<std::unique_ptr<Conn>> DialHeader(std::string_view,
                                                  const Headers&,
                                                  std::chrono::milliseconds,
                                                  const DialOptions&);
  explicit Conn(std::unique_ptr<Stream> stream)
      : stream_(std::move(stream)), reader_(stream_.get()) {}

  // Sends one frame in one stream write, in its write turn.
  Status Write(uint8_t opcode, std::string_view payload);
  // Reads exactly out.size() bytes of a frame already begun.
  Status ReadRest(std::span<char> out);
  // Appends `length` payload bytes to `into`, making room as they come.
  Status ReadPayload(std::string& into, uint64_t length);

  // Takes the write turn, waiting at most until `deadline`; false when
  // it did not come. EndWrite gives it back.
  bool BeginWrite(Clock::time_point deadline = kNoDeadline) EXCLUDES(mu_);
  void EndWrite() EXCLUDES(mu_);

  std::unique_ptr<Stream> stream_;
  Reader reader_;  // used by the one reading thread only
  uint64_t max_message_ = kMaxMessage;

  // One frame is written at a time: the writer holds the turn, not a
  // mutex, so that Close can give up waiting for it.
  task::Mutex mu_;
  task::CondVar turn_free_;
  bool writing_ GUARDED_BY(mu_) = false;
};

// Dials `url` (ws, wss, http or https) and performs the opening handshake,
// sending an Origin header when `origin` is not empty. See DialHeader.
Result<std::unique_ptr<Conn>> Dial(std::string_view url,
                                   std::string_view origin,
                                   std::chrono::milliseconds limit,
                                   const DialOptions& options = {});

// Dials `url` and performs the opening handshake with the extra `headers`
// (every value of a name on a line of its own). Connecting, TLS and the
// handshake must all end within `limit`; later reads and writes have no
// time limit. TLS checks the certificate chain and that it names the URL's
// host. Fails with the URL's parse error, "unsupported websocket scheme
// \"<scheme>\"", the dial or TLS error, a read or write error of the
// handshake (its text holds "timeout" when the limit ran out), or
// "websocket handshake refused (<status>)" when the server does not answer
// 101 with the right Sec-WebSocket-Accept. Nothing stays open on failure.
Result<std::unique_ptr<Conn>> DialHeader(std::string_view url,
                                         const Headers& headers,
                                         std::chrono::milliseconds limit,
                                         const DialOptions& options = {});

}  // namespace kst::ws
