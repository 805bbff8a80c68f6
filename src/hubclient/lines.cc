#include "hubclient/lines.h"

#include <string>
#include <vector>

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

Status Lines(Reader& reader, const LineHandler& on_line) {
  std::vector<char> buffer(kLinesBuffer);
  std::string partial;  // the start of a line longer than what was read
  for (;;) {
    Result<size_t> n = reader.Read(buffer);
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) return {};
    std::string_view chunk(buffer.data(), *n);
    for (size_t feed; (feed = chunk.find('\n')) != std::string_view::npos;) {
      const std::string_view piece = chunk.substr(0, feed + 1);
      chunk.remove_prefix(feed + 1);
      if (partial.empty()) {
        Deliver(piece, on_line);
      } else {
        partial.append(piece);
        Deliver(partial, on_line);
        partial.clear();
        if (partial.capacity() > kLinesBuffer) partial.shrink_to_fit();
      }
    }
    partial.append(chunk);
  }
}

}  // namespace kst::hubclient
