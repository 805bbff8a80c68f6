// The one line reader: every end that takes lines from another (a hub
// connection, the uplink, the native host, the bridge's requests, a
// device's view-tree server, ssh's standard error) reads them through it.
// It cuts them with the one splitter, base/message_splitter.h, which those
// that are handed bytes rather than read them (the app's hub link) use
// directly.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/limits.h"
#include "base/message_splitter.h"
#include "hubclient/stream.h"
#include "js/value.h"

namespace kst::hubclient {

// The default size of the read buffer under Lines; a line may be longer.
inline constexpr size_t kLinesBuffer = 1 << 20;

// One JSON line: its bytes without the line feed (valid until the next
// read from the same LineReader) and its parsed value.
struct Line {
  std::string_view text;
  js::Value message;
};

// Reads `reader` line by line, through a buffer of its own: what was read
// past a line waits there for the next call, so that reading may go on
// from another thread (one at a time). Lines end with a line feed. Not
// copyable.
class LineReader {
 public:
  // Reads through a buffer of `buffer_size` bytes, taking lines of at most
  // `max_line` bytes; `reader` must outlive this.
  explicit LineReader(Reader& reader, size_t buffer_size = kLinesBuffer,
                      size_t max_line = kMaxLine);
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // Blocks until the next line that parses as JSON is there; nothing at
  // the end of input. A read that fails without waiting (WouldBlock) fails
  // the call, and the next call goes on where it stopped. Lines that do not
  // parse, empty lines and a last piece without a line feed are dropped. The
  // read's error when a read fails; the MessageTooLong error of
  // MessageSplitter::Next ("a line passed <max_line> bytes") for a line past
  // the bound, given again on every later call unless SkipLong; an error with
  // an OutOfMemory detail (base/error.h) for a line, or its value, that the
  // memory at hand cannot hold.
  Result<std::optional<Line>> Next();

  // The same for lines of any text: the next line without its line feed
  // (valid until the next call), whatever it holds; none at the end of
  // input, after which LastPiece holds what came after the last line feed.
  // The errors of Next, but for a value's.
  Result<std::optional<std::string_view>> NextText();

  // After the too-long error: passes over the long line, so that the next
  // call goes on with the lines after it.
  void SkipLong() { lines_.SkipLong(); }

  // Lets go of the read buffer, which the next read makes again: for a
  // reader that waits a while between reads (a hub connection waiting for
  // its next request). REQUIRES: the last call gave nothing or failed
  // without waiting (WouldBlock), so that nothing read waits in the buffer.
  void ReleaseBuffer() { buffer_.reset(); }

  // After Next failed for want of memory: the line whose value the memory
  // could not hold (valid until the next call), for its sender to be
  // answered; empty when the line itself could not be held.
  std::string_view Unparsed() const { return unparsed_; }

  // After NextText gave none: the last piece of the input, which had no
  // line feed (empty when none).
  std::string_view LastPiece() const { return lines_.Rest(); }

  // How many bytes the search for line feeds has looked at.
  size_t searched() const { return lines_.searched(); }

 private:
  Reader& reader_;
  const size_t buffer_size_;
  bool ended_ = false;
  std::string_view unparsed_;
  // Made at the first read, left uninitialised: a reader that sees only
  // short lines never touches most of it.
  std::unique_ptr<char[]> buffer_;
  MessageSplitter lines_;
};

using LineHandler =
    std::function<void(std::string_view line, const js::Value& message)>;

// Reads `reader` line by line, through a buffer of `buffer_size` bytes
// (lines end with a line feed), and calls `on_line` with each line that
// parses as JSON: its bytes without the line feed, and the parsed value.
// Lines that do not parse, empty lines and a last piece without a line
// feed are dropped. Blocks until the input ends (then success), a read
// fails (then that error) or a line passes `max_line` bytes (then the
// MessageTooLong error of LineReader::Next). `on_line` runs on the calling
// thread.
Status Lines(Reader& reader, const LineHandler& on_line,
             size_t buffer_size = kLinesBuffer, size_t max_line = kMaxLine);

}  // namespace kst::hubclient
