#include "hubclient/lines.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <string>

#include "js/json.h"

namespace kst::hubclient {

namespace {

Error TooLong(size_t limit) {
  return Error(fmt::format("a line passed {} bytes", limit),
               std::make_shared<const LineTooLong>(limit));
}

}  // namespace

LineReader::LineReader(Reader& reader, size_t buffer_size, size_t max_line)
    : reader_(reader),
      buffer_size_(std::max<size_t>(buffer_size, 1)),
      max_line_(max_line),
      buffer_(std::make_unique_for_overwrite<char[]>(buffer_size_)) {}

Result<std::optional<Line>> LineReader::Next() {
  // The last line handed out is no longer needed: a big one is not kept.
  long_line_ = std::string();
  if (too_long_) return std::unexpected(TooLong(max_line_));
  for (;;) {
    while (at_ < end_) {
      std::string_view chunk(buffer_.get() + at_, end_ - at_);
      const size_t feed = chunk.find('\n');
      const size_t length =
          partial_.size() +
          (feed == std::string_view::npos ? chunk.size() : feed);
      if (length > max_line_) {
        // Nothing more of it is kept, and nothing after it is read.
        too_long_ = true;
        partial_ = std::string();
        return std::unexpected(TooLong(max_line_));
      }
      if (feed == std::string_view::npos) {
        partial_.append(chunk);
        at_ = end_;
        break;
      }
      at_ += feed + 1;
      std::string_view line = chunk.substr(0, feed + 1);
      if (!partial_.empty()) {
        partial_.append(line);
        long_line_ = std::move(partial_);
        partial_.clear();
        line = long_line_;
      }
      Result<js::Value> message = js::Parse(line);
      if (message) {
        return Line{line.substr(0, line.size() - 1), std::move(*message)};
      }
    }
    Result<size_t> n = reader_.Read({buffer_.get(), buffer_size_});
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) return std::nullopt;
    at_ = 0;
    end_ = *n;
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
