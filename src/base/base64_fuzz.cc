// Fuzz target for base64: any bytes encode to a text that decodes back to
// them, in both alphabets; a text that decodes whole decodes the same as a
// prefix read, and never to more than three bytes for four characters.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "testkit/fuzz_check.h"

namespace {

using kst::testkit::Check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  const std::string standard = kst::EncodeBase64(bytes);
  Check(standard.size() == (size + 2) / 3 * 4);
  Check(kst::DecodeBase64(standard) == bytes);
  Check(kst::DecodeBase64Prefix(standard) == bytes);
  const std::string url = kst::EncodeBase64Url(bytes);
  Check(kst::DecodeBase64Url(url) == bytes);

  const std::optional<std::string> whole = kst::DecodeBase64(bytes);
  const std::string prefix = kst::DecodeBase64Prefix(bytes);
  Check(prefix.size() <= size / 4 * 3 + 3);
  if (whole) {
    Check(*whole == prefix);
    Check(whole->size() <= size / 4 * 3);
    Check(kst::DecodeBase64(kst::EncodeBase64(*whole)) == *whole);
  }
  if (const std::optional<std::string> u = kst::DecodeBase64Url(bytes)) {
    Check(u->size() <= size * 3 / 4);
    Check(kst::EncodeBase64Url(*u).size() == size);
  }
  return 0;
}
