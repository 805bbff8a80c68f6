// Fuzz target for the JSON reader and writer: whatever the bytes, reading
// them never crashes, and a value that was read writes a text that reads
// back to the same value, compact and indented alike (the writer's text
// is its own fixed point).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "js/json.h"
#include "js/value.h"
#include "testkit/fuzz_check.h"

namespace {

using kst::testkit::Check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  kst::Result<kst::js::Value> value = kst::js::Parse(text);
  (void)kst::js::ParseObject(text);
  if (!value) {
    Check(!value.error().message().empty());
    return 0;
  }
  const std::string once = kst::js::Stringify(*value);
  kst::Result<kst::js::Value> again = kst::js::Parse(once);
  Check(again.has_value());
  Check(kst::js::Stringify(*again) == once);

  const std::string indented = kst::js::Stringify(*value, "  ");
  kst::Result<kst::js::Value> from_indented = kst::js::Parse(indented);
  Check(from_indented.has_value());
  Check(kst::js::Stringify(*from_indented) == once);

  // A string literal of the raw bytes reads back as those bytes where they
  // are valid UTF-8, which Parse already made them for string values.
  if (value->IsString()) {
    const std::string quoted = kst::js::QuoteString(value->AsString());
    kst::Result<kst::js::Value> s = kst::js::Parse(quoted);
    Check(s && s->IsString() && s->AsString() == value->AsString());
  }
  return 0;
}
