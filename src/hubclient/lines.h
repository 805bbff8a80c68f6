// The JSON-lines reader shared by every end of a hub connection.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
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
// from another thread (one at a time). Lines end with a line feed and have
// no length limit; lines that do not parse as JSON, empty lines and a last
// piece without a line feed are dropped. Not copyable.
class LineReader {
 public:
  // Reads through a buffer of `buffer_size` bytes; `reader` must outlive
  // this.
  explicit LineReader(Reader& reader, size_t buffer_size = kLinesBuffer);
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // Blocks until the next line that parses is there; nothing at the end of
  // input; the read's error when a read fails.
  Result<std::optional<Line>> Next();

 private:
  Reader& reader_;
  const size_t buffer_size_;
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
// (lines end with a line feed and have no length limit), and calls `on_line` with each line that parses as JSON:
// its bytes without the line feed, and the parsed value. Lines that do
// not parse, empty lines and a last piece without a line feed are dropped.
// Blocks until the input ends (then success) or a read fails (then that
// error). `on_line` runs on the calling thread.
Status Lines(Reader& reader, const LineHandler& on_line,
             size_t buffer_size = kLinesBuffer);

}  // namespace kst::hubclient
