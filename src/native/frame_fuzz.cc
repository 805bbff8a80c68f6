// Fuzz target for the native-messaging frame reader: whatever the bytes,
// the buffer size and the sizes in which the input hands them over, it
// gives exactly the frames a plain walk over the same bytes finds, in
// order, then the end that walk meets (clean end, cut short, or a header
// past the largest frame); and each body framed again is its frame.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "hubclient/fuzz_pieces.h"
#include "native/frame.h"
#include "testkit/fuzz_check.h"

namespace {

using kst::native::FrameEnd;

using kst::testkit::Check;

struct Want {
  std::vector<std::string_view> bodies;
  FrameEnd end = FrameEnd::kEndOfInput;
};

Want Walk(std::string_view data) {
  Want want;
  for (;;) {
    if (data.empty()) return want;
    if (data.size() < 4) {
      want.end = FrameEnd::kCutShort;
      return want;
    }
    uint32_t length = 0;
    for (int i = 3; i >= 0; --i) {
      length = length << 8 | static_cast<unsigned char>(data[i]);
    }
    if (length > kst::native::kMaxFrame) {
      want.end = FrameEnd::kTooLarge;
      return want;
    }
    if (data.size() - 4 < length) {
      want.end = FrameEnd::kCutShort;
      return want;
    }
    want.bodies.push_back(data.substr(4, length));
    data.remove_prefix(4 + length);
  }
}

}  // namespace

// Input: the buffer size, how many bytes of piece sizes follow, those
// sizes, and then the input's bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size < 2) return 0;
  const size_t buffer_size = bytes[0] % 16 + 1;
  const size_t sizes_length = std::min<size_t>(bytes[1] % 8, size - 2);
  const std::string_view rest(reinterpret_cast<const char*>(bytes) + 2,
                              size - 2);
  const std::string_view sizes = rest.substr(0, sizes_length);
  const std::string_view data = rest.substr(sizes_length);

  const Want want = Walk(data);
  kst::hubclient::FuzzPieces input(data, sizes);
  kst::native::FrameReader reader(input, buffer_size);
  std::string framed;
  for (std::string_view body : want.bodies) {
    std::expected<std::string, FrameEnd> got = reader.Next();
    Check(got && *got == body);
    framed += kst::native::Frame(*got);
  }
  std::expected<std::string, FrameEnd> last = reader.Next();
  Check(!last && last.error() == want.end);
  Check(data.starts_with(framed));
  return 0;
}
