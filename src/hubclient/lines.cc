#include "hubclient/lines.h"

#include <algorithm>
#include <memory>
#include <new>
#include <string>

#include "js/json.h"

namespace kst::hubclient {

namespace {

// The splitter's next line, a line too long for the memory at hand
// failing as an error with an OutOfMemory detail: a reader thread is no
// place for an exception.
Result<std::optional<std::string_view>> Gather(MessageSplitter& lines) {
  try {
    return lines.Next();
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error("out of memory gathering a line",
                                 std::make_shared<const OutOfMemory>()));
  }
}

}  // namespace

LineReader::LineReader(Reader& reader, size_t buffer_size, size_t max_line)
    : reader_(reader),
      buffer_size_(std::max<size_t>(buffer_size, 1)),
      lines_({.max = max_line, .noun = "line"}) {}

Result<std::optional<std::string_view>> LineReader::NextText() {
  for (;;) {
    Result<std::optional<std::string_view>> line = Gather(lines_);
    if (!line || *line || ended_) return line;
    if (!buffer_) {
      try {
        buffer_ = std::make_unique_for_overwrite<char[]>(buffer_size_);
      } catch (const std::bad_alloc&) {
        return std::unexpected(Error("out of memory reading a line",
                                     std::make_shared<const OutOfMemory>()));
      }
    }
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
  unparsed_ = {};
  for (;;) {
    Result<std::optional<std::string_view>> line = NextText();
    if (!line) return std::unexpected(std::move(line.error()));
    if (!*line) return std::nullopt;
    Result<js::Value> message = js::Parse(**line);
    if (message) return Line{**line, std::move(*message)};
    // A line the memory could not hold is not dropped as if it were not
    // JSON: its sender would wait for an answer that never comes.
    if (message.error().Find<OutOfMemory>() != nullptr) {
      unparsed_ = **line;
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
