#include "hubclient/lines.h"

#include <algorithm>
#include <memory>
#include <string>

#include "js/json.h"

namespace kst::hubclient {
namespace {

// `line` ends with its line feed.
void Deliver(std::string_view line, const LineHandler& on_line) {
  Result<js::Value> message = js::Parse(line);
  if (!message) return;
  on_line(line.substr(0, line.size() - 1), *message);
}

}  // namespace

Status Lines(Reader& reader, const LineHandler& on_line,
             size_t buffer_size) {
  buffer_size = std::max<size_t>(buffer_size, 1);
  // Left uninitialised: a reader that sees only short lines never touches
  // most of it.
  const auto buffer = std::make_unique_for_overwrite<char[]>(buffer_size);
  std::string partial;  // the start of a line longer than what was read
  for (;;) {
    Result<size_t> n = reader.Read({buffer.get(), buffer_size});
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) return {};
    std::string_view chunk(buffer.get(), *n);
    for (size_t feed; (feed = chunk.find('\n')) != std::string_view::npos;) {
      const std::string_view piece = chunk.substr(0, feed + 1);
      chunk.remove_prefix(feed + 1);
      if (partial.empty()) {
        Deliver(piece, on_line);
      } else {
        partial.append(piece);
        Deliver(partial, on_line);
        partial.clear();
        if (partial.capacity() > buffer_size) partial.shrink_to_fit();
      }
    }
    partial.append(chunk);
  }
}

}  // namespace kst::hubclient
