#include "hubclient/lines.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "js/json.h"

namespace kst::hubclient {

namespace {

Error TooLong(size_t limit) {
  return Error(fmt::format("a line passed {} bytes", limit),
               std::make_shared<const LineTooLong>(limit));
}

// The splitter's next line, a line too long for the memory at hand
// failing as an error with an OutOfMemory detail: a reader thread is no
// place for an exception.
Result<std::optional<std::string_view>> Gather(LineSplitter& lines) {
  try {
    return lines.Next();
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error("out of memory gathering a line",
                                 std::make_shared<const OutOfMemory>()));
  }
}

}  // namespace

LineSplitter::LineSplitter(size_t max_line) : max_line_(max_line) {}

void LineSplitter::Feed(std::string_view bytes) { chunk_ = bytes; }

Result<std::optional<std::string_view>> LineSplitter::Next() {
  // The last line handed out is no longer needed: a big one is not kept.
  long_line_ = std::string();
  if (too_long_) return std::unexpected(TooLong(max_line_));
  if (chunk_.empty()) return std::nullopt;
  const void* found = std::memchr(chunk_.data(), '\n', chunk_.size());
  const size_t feed =
      found == nullptr ? std::string_view::npos
                       : static_cast<size_t>(static_cast<const char*>(found) -
                                             chunk_.data());
  searched_ += found == nullptr ? chunk_.size() : feed + 1;
  const size_t length =
      partial_.size() + (found == nullptr ? chunk_.size() : feed);
  if (length > max_line_) {
    // Nothing more of it is kept.
    too_long_ = true;
    chunk_ = {};
    partial_ = std::string();
    return std::unexpected(TooLong(max_line_));
  }
  if (found == nullptr) {
    partial_.append(chunk_);
    chunk_ = {};
    return std::nullopt;
  }
  std::string_view line = chunk_.substr(0, feed);
  chunk_.remove_prefix(feed + 1);
  if (!partial_.empty()) {
    partial_.append(line);
    long_line_ = std::move(partial_);
    partial_.clear();
    line = long_line_;
  }
  return line;
}

void LineSplitter::Reset() {
  too_long_ = false;
  chunk_ = {};
  partial_ = std::string();
  long_line_ = std::string();
}

LineReader::LineReader(Reader& reader, size_t buffer_size, size_t max_line)
    : reader_(reader),
      buffer_size_(std::max<size_t>(buffer_size, 1)),
      buffer_(std::make_unique_for_overwrite<char[]>(buffer_size_)),
      lines_(max_line) {}

Result<std::optional<std::string_view>> LineReader::NextText() {
  for (;;) {
    Result<std::optional<std::string_view>> line = Gather(lines_);
    if (!line || *line || ended_) return line;
    Result<size_t> n = reader_.Read({buffer_.get(), buffer_size_});
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) {
      ended_ = true;
      return std::nullopt;
    }
    lines_.Feed({buffer_.get(), *n});
  }
}

Result<std::optional<Line>> LineReader::Next() {
  for (;;) {
    Result<std::optional<std::string_view>> line = NextText();
    if (!line) return std::unexpected(std::move(line.error()));
    if (!*line) return std::nullopt;
    Result<js::Value> message = js::Parse(**line);
    if (message) return Line{**line, std::move(*message)};
    // A line the memory could not hold is not dropped as if it were not
    // JSON: its sender would wait for an answer that never comes.
    if (message.error().Find<OutOfMemory>() != nullptr) {
      return std::unexpected(std::move(message.error()));
    }
  }
}

Status Lines(Reader& reader, const LineHandler& on_line, size_t buffer_size,
             size_t max_line) {
  LineReader lines(reader, buffer_size, max_line);
  for (;;) {
    Result<std::optional<Line>> line = lines.Next();
    if (!line) return std::unexpected(std::move(line.error()));
    if (!*line) return {};
    on_line((*line)->text, (*line)->message);
  }
}

}  // namespace kst::hubclient
