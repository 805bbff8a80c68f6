// Fuzz target for the message splitter: whatever the bytes, the delimiter
// (a line feed or a NUL), the bound (0 to 254, or the shared one), whether
// a long message is passed over or ends the stream, and the sizes of the
// pieces it is fed in, it must give exactly what a plain cut of the same
// bytes at the delimiter gives: each message in order, the too-long error
// once for each message past the bound (and nothing after it unless it is
// passed over), and what follows the last delimiter. No byte is searched
// twice.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/message_splitter.h"
#include "testkit/fuzz_check.h"

namespace {

using kst::testkit::Check;

// A message, or "!" for the too-long error, and last "rest:" with what
// follows the last delimiter.
using Events = std::vector<std::string>;

Events Cut(std::string_view data, char delimiter, size_t max, bool skip) {
  Events want;
  for (;;) {
    const size_t end = data.find(delimiter);
    const std::string_view message = data.substr(0, end);
    if (message.size() > max) {
      want.push_back("!");
      if (!skip || end == std::string_view::npos) return want;
    } else if (end == std::string_view::npos) {
      if (!message.empty()) want.push_back("rest:" + std::string(message));
      return want;
    } else {
      want.emplace_back(message);
    }
    data.remove_prefix(end + 1);
  }
}

}  // namespace

// Input: the delimiter (odd: NUL) and whether a long message is passed over
// (bit 1), the bound (255: the shared one), how many bytes of piece sizes
// follow (up to 7; none: one piece), those sizes (1 to 8 bytes each, in
// turn), and then the stream's bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size < 3) return 0;
  const char delimiter = (bytes[0] & 1) != 0 ? '\0' : '\n';
  const bool skip = (bytes[0] & 2) != 0;
  const size_t max = bytes[1] == 255 ? kst::kMaxLine : bytes[1];
  const size_t sizes_length = std::min<size_t>(bytes[2] % 8, size - 3);
  const std::string_view rest(reinterpret_cast<const char*>(bytes) + 3,
                              size - 3);
  const std::string_view sizes = rest.substr(0, sizes_length);
  std::string_view data = rest.substr(sizes_length);
  const size_t total = data.size();

  kst::MessageSplitter splitter({.delimiter = delimiter, .max = max});
  Events got;
  bool stopped = false;
  for (size_t turn = 0; !data.empty() && !stopped; ++turn) {
    const size_t n =
        sizes.empty()
            ? data.size()
            : static_cast<unsigned char>(sizes[turn % sizes.size()]) % 8 + 1;
    // Fed from a copy that is gone once the piece is taken, so that a
    // message kept pointing into it shows.
    const std::string piece(data.substr(0, n));
    data.remove_prefix(std::min(n, data.size()));
    splitter.Feed(piece);
    for (;;) {
      kst::Result<std::optional<std::string_view>> message = splitter.Next();
      if (!message) {
        const auto* detail = message.error().Find<kst::MessageTooLong>();
        Check(detail != nullptr && detail->limit == max);
        got.push_back("!");
        if (!skip) {
          // The error stays.
          Check(!splitter.Next());
          stopped = true;
          break;
        }
        splitter.SkipLong();
        continue;
      }
      if (!*message) break;
      got.emplace_back(**message);
    }
  }
  if (!stopped && !splitter.Rest().empty()) {
    got.push_back("rest:" + std::string(splitter.Rest()));
  }
  Check(got == Cut(rest.substr(sizes_length), delimiter, max, skip));
  Check(splitter.searched() <= total);
  return 0;
}
