// Fuzz target for the read-ahead line reader: whatever the bytes, the
// buffer size (1 to 16) and the sizes in which the stream hands them over,
// it must give exactly what a plain split of the same bytes at line feeds
// gives: each line that parses, in order, then the end of input; or the
// too-long error at the first line (or last piece) past its bound, and
// that error again after it. However the bytes come, no byte is searched
// for a line feed twice.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hubclient/fuzz_pieces.h"
#include "hubclient/lines.h"
#include "js/json.h"
#include "testkit/fuzz_check.h"

namespace {

using kst::testkit::Check;

// What the reader must give: the lines that parse, and whether a line
// passes `max_line` before the input ends.
struct Want {
  std::vector<std::string_view> lines;
  bool too_long = false;
};

Want Split(std::string_view data, size_t max_line) {
  Want want;
  for (;;) {
    const size_t feed = data.find('\n');
    const std::string_view line = data.substr(0, feed);
    if (line.size() > max_line) {
      want.too_long = true;
      return want;
    }
    if (feed == std::string_view::npos) return want;
    if (kst::js::Parse(data.substr(0, feed + 1))) want.lines.push_back(line);
    data.remove_prefix(feed + 1);
  }
}

}  // namespace

// Input: the buffer size, the bound on a line (0 to 254, or 255 for the
// reader's own), how many bytes of piece sizes follow, those sizes, and
// then the stream's bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size < 3) return 0;
  const size_t buffer_size = bytes[0] % 16 + 1;
  const size_t max_line = bytes[1] == 255 ? kst::kMaxLine : bytes[1];
  const size_t sizes_length = std::min<size_t>(bytes[2] % 8, size - 3);
  const std::string_view rest(reinterpret_cast<const char*>(bytes) + 3,
                              size - 3);
  const std::string_view sizes = rest.substr(0, sizes_length);
  const std::string_view data = rest.substr(sizes_length);

  const Want want = Split(data, max_line);
  kst::hubclient::FuzzPieces stream(data, sizes);
  kst::hubclient::LineReader reader(stream, buffer_size, max_line);
  for (std::string_view line : want.lines) {
    kst::Result<std::optional<kst::hubclient::Line>> got = reader.Next();
    Check(got && *got && (*got)->text == line);
    Check(kst::js::Stringify((*got)->message) ==
          kst::js::Stringify(*kst::js::Parse(line)));
  }
  kst::Result<std::optional<kst::hubclient::Line>> last = reader.Next();
  if (want.too_long) {
    Check(!last);
    const auto* detail = last.error().Find<kst::MessageTooLong>();
    Check(detail != nullptr && detail->limit == max_line);
    Check(!reader.Next());
  } else {
    Check(last && !*last);
  }
  Check(reader.searched() <= data.size());
  return 0;
}
