// Cuts a byte stream into messages that each end with a delimiter: the one
// splitter behind every reader of hub lines (hubclient::LineReader), ssh's
// standard error, the DevTools pipe's NUL-terminated messages and the
// WebSocket handshake's response head.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/limits.h"

namespace kst {

// The detail of the error a splitter gives for a message longer than its
// bound.
struct MessageTooLong : ErrorDetail {
  explicit MessageTooLong(size_t limit) : limit(limit) {}
  size_t limit;
};

struct SplitterOptions {
  // What ends a message: a line feed, or a NUL on the DevTools pipe.
  char delimiter = '\n';
  // The most bytes a message may hold, its delimiter not counted.
  size_t max = kMaxLine;
  // What the too-long error calls a message: "a <noun> passed <max>
  // bytes". A literal: it is kept as a view.
  std::string_view noun = "message";
};

// Takes a stream's pieces as they come, however they are cut, and hands
// out the messages in them. Each byte is searched for the delimiter once,
// and a message longer than one piece is gathered once, so a message
// costs its length however it is cut; nothing is erased from the front.
// For those who read into a buffer of their own and feed it. Not
// copyable.
class MessageSplitter {
 public:
  explicit MessageSplitter(SplitterOptions options);
  MessageSplitter(const MessageSplitter&) = delete;
  MessageSplitter& operator=(const MessageSplitter&) = delete;

  // The next piece of the stream. REQUIRES: Next has given none since the
  // last Feed, or an error (and SkipLong was not called since). `bytes`
  // must stay as they are until Next gives none again: what no message
  // takes is copied then.
  void Feed(std::string_view bytes);

  // The next whole message, without its delimiter (a carriage return
  // before a line feed stays); valid until the next call of Next, Feed,
  // SkipLong or Reset. None when what was fed holds no further delimiter.
  // An error with a MessageTooLong detail ("a <noun> passed <max> bytes")
  // as soon as the message in progress is longer than max, before more of
  // it is kept; after that, the same error again until SkipLong or Reset.
  Result<std::optional<std::string_view>> Next();

  // After Next gave the too-long error: drops the long message, and what
  // of it is still to come up to and including its delimiter, so that
  // Next goes on with the messages after it (for a reader that passes
  // over a long message rather than giving up on the stream).
  void SkipLong();

  // What follows the last delimiter so far: at the end of the input, its
  // last piece without a delimiter. REQUIRES: Next has given none.
  std::string_view Rest() const { return partial_; }

  // What of the last piece fed no message has taken yet: after Next gave
  // a message, the bytes behind its delimiter (for a reader whose buffer
  // others read from too once the message is out).
  std::string_view Unread() const { return chunk_; }

  // Forgets everything, for a new stream.
  void Reset();

  size_t max() const { return options_.max; }
  // How many bytes the search for delimiters has looked at: never more
  // than were fed.
  size_t searched() const { return searched_; }

 private:
  enum class State {
    kSplitting,
    kTooLong,   // gave the too-long error; gives it again
    kSkipping,  // dropping the rest of a long message, to its delimiter
  };

  Error TooLong() const;

  const SplitterOptions options_;
  State state_ = State::kSplitting;
  // Whether the long message's delimiter is still to come.
  bool long_goes_on_ = false;
  // The piece fed and not yet handed out.
  std::string_view chunk_;
  // The start of a message longer than what was fed.
  std::string partial_;
  // The last message handed out when it spanned pieces.
  std::string long_message_;
  size_t searched_ = 0;
};

}  // namespace kst
