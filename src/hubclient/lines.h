// The one line reader: every end that takes lines from another (a hub
// connection, the uplink, the native host, the bridge's requests, a
// device's view-tree server, the app's hub link) reads them through it.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/limits.h"
#include "hubclient/stream.h"
#include "js/value.h"

namespace kst::hubclient {

// The default size of the read buffer under Lines; a line may be longer.
inline constexpr size_t kLinesBuffer = 1 << 20;

// The detail of the error a reader gives for a line longer than its bound.
struct LineTooLong : ErrorDetail {
  explicit LineTooLong(size_t limit) : limit(limit) {}
  size_t limit;
};

// Cuts a byte stream into lines as its pieces come, however they are cut:
// each byte is searched for a line feed once, and a line longer than one
// piece is gathered once, so one long line costs its length, not its
// square. For those who are handed bytes (a callback that gets each read);
// LineReader is the same for those who read. Not copyable.
class LineSplitter {
 public:
  // Takes lines of at most `max_line` bytes, the line feed not counted.
  explicit LineSplitter(size_t max_line = kMaxLine);
  LineSplitter(const LineSplitter&) = delete;
  LineSplitter& operator=(const LineSplitter&) = delete;

  // The next piece of the stream. REQUIRES: Next has given none (or an
  // error) since the last Feed. `bytes` must stay as they are until Next
  // gives none again: what no line takes is copied then.
  void Feed(std::string_view bytes);

  // The next whole line, without its line feed (a carriage return before
  // it stays); valid until the next call of Next, Feed or Reset. None when
  // what was fed holds no further line feed. An error with a LineTooLong
  // detail ("a line passed <max_line> bytes") as soon as the line in
  // progress is longer than max_line, before more of it is kept; after
  // that, the same error again.
  Result<std::optional<std::string_view>> Next();

  // What follows the last line feed so far: at the end of the input, its
  // last piece without a line feed. REQUIRES: Next has given none.
  std::string_view Rest() const { return partial_; }

  // Forgets everything, for a new stream.
  void Reset();

  size_t max_line() const { return max_line_; }
  // How many bytes the search for line feeds has looked at: never more
  // than were fed.
  size_t searched() const { return searched_; }

 private:
  const size_t max_line_;
  bool too_long_ = false;
  // The piece fed and not yet handed out.
  std::string_view chunk_;
  // The start of a line longer than what was fed.
  std::string partial_;
  // The last line handed out when it spanned pieces.
  std::string long_line_;
  size_t searched_ = 0;
};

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
  // the end of input. Lines that do not parse, empty lines and a last
  // piece without a line feed are dropped. The read's error when a read
  // fails; the LineTooLong error of LineSplitter::Next for a line past the
  // bound, given again on every later call; an error with an OutOfMemory
  // detail (base/error.h) for a line, or its value, that the memory at
  // hand cannot hold.
  Result<std::optional<Line>> Next();

  // The same for lines of any text: the next line without its line feed
  // (valid until the next call), whatever it holds; none at the end of
  // input, after which LastPiece holds what came after the last line feed.
  // The errors of Next, but for a value's.
  Result<std::optional<std::string_view>> NextText();

  // After NextText gave none: the last piece of the input, which had no
  // line feed (empty when none).
  std::string_view LastPiece() const { return lines_.Rest(); }

  // How many bytes the search for line feeds has looked at.
  size_t searched() const { return lines_.searched(); }

 private:
  Reader& reader_;
  const size_t buffer_size_;
  bool ended_ = false;
  // Left uninitialised: a reader that sees only short lines never touches
  // most of it.
  std::unique_ptr<char[]> buffer_;
  LineSplitter lines_;
};

using LineHandler =
    std::function<void(std::string_view line, const js::Value& message)>;

// Reads `reader` line by line, through a buffer of `buffer_size` bytes
// (lines end with a line feed), and calls `on_line` with each line that
// parses as JSON: its bytes without the line feed, and the parsed value.
// Lines that do not parse, empty lines and a last piece without a line
// feed are dropped. Blocks until the input ends (then success), a read
// fails (then that error) or a line passes `max_line` bytes (then the
// LineTooLong error of LineReader::Next). `on_line` runs on the calling
// thread.
Status Lines(Reader& reader, const LineHandler& on_line,
             size_t buffer_size = kLinesBuffer, size_t max_line = kMaxLine);

}  // namespace kst::hubclient
