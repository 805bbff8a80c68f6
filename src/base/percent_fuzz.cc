// Fuzz target for percent escapes: a text decodes strictly exactly when no
// "%" in it starts a bad escape, and then as the lenient decoder reads it;
// the lenient decoder never fails nor grows a text; a form's "+" reads as
// "%20" would; and any bytes encoded decode back to themselves.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/percent.h"
#include "testkit/fuzz_check.h"

namespace {

using kst::testkit::Check;

std::string PlusAsEscape(std::string_view s) {
  std::string out;
  for (const char c : s) {
    if (c == '+') {
      out += "%20";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const std::optional<std::string> strict = kst::PercentDecode(text);
  const std::optional<std::string> kept =
      kst::PercentDecode(text, {.keep_bad_escapes = true});
  Check(kept.has_value());
  Check(kept->size() <= size);
  Check(strict.has_value() == (kst::BadEscapeAt(text) == std::string::npos));
  if (strict) Check(*strict == *kept);

  const std::string spaced = PlusAsEscape(text);
  Check(kst::PercentDecode(text, {.plus_is_space = true}) ==
        kst::PercentDecode(spaced));
  Check(kst::PercentDecode(text,
                           {.keep_bad_escapes = true, .plus_is_space = true}) ==
        kst::PercentDecode(spaced, {.keep_bad_escapes = true}));

  const std::string encoded = kst::PercentEncode(text, "-_.~/");
  Check(kst::BadEscapeAt(encoded) == std::string::npos);
  Check(kst::PercentDecode(encoded) == text);
  Check(std::ranges::none_of(encoded, [](char c) {
    return static_cast<unsigned char>(c) >= 0x80 || c == ' ' || c == '+';
  }));
  Check(
      kst::PercentDecode(kst::PercentEncode(text, "", {.space_as_plus = true}),
                         {.plus_is_space = true}) == text);
  return 0;
}
