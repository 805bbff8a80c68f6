// The JSON-lines reader shared by every end of a hub connection.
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

// One JSON line: its bytes without the line feed (valid until the next
// read from the same LineReader) and its parsed value.
struct Line {
  std::string_view text;
  js::Value message;
};

// Reads `reader` line by line, through a buffer of its own: what was read
// past a line waits there for the next call, so that reading may go on
// from another thread (one at a time). Lines end with a line feed; lines
// that do not parse as JSON, empty lines and a last piece without a line
// feed are dropped. Not copyable.
class LineReader {
 public:
  // Reads through a buffer of `buffer_size` bytes, taking lines of at most
  // `max_line` bytes; `reader` must outlive this.
  explicit LineReader(Reader& reader, size_t buffer_size = kLinesBuffer,
                      size_t max_line = kMaxLine);
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // Blocks until the next line that parses is there; nothing at the end of
  // input; the read's error when a read fails; an error with a LineTooLong
  // detail ("a line passed <max_line> bytes") as soon as a line is longer
  // than max_line, before more of it is kept. After an error the reader
  // gives that error again.
  Result<std::optional<Line>> Next();

 private:
  Reader& reader_;
  const size_t buffer_size_;
  const size_t max_line_;
  bool too_long_ = false;
  // Left uninitialised: a reader that sees only short lines never touches
  // most of it.
  std::unique_ptr<char[]> buffer_;
  // What was read and not yet handed out: buffer_[at_, end_).
  size_t at_ = 0;
  size_t end_ = 0;
  // The start of a line longer than what was read.
  std::string partial_;
  // The last line handed out when it was longer than one read.
  std::string long_line_;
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
