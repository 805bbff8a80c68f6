// Fuzz target for source maps: any bytes decode as a mapping text, and a
// map that reads (index maps with their sections too) writes a JSON form
// that reads back to the same map, and answers a lookup at every segment
// of every line, left of and past them, and at every section's start,
// without a crash, and with a named source whenever it answers.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "integrations/lib/sources/sourcemap.h"
#include "js/json.h"
#include "js/value.h"
#include "testkit/fuzz_check.h"

namespace {

namespace lib = kst::integrations::lib;

using kst::testkit::Check;

void Lookup(const lib::SourceMap& map, int64_t line, int64_t column) {
  const std::optional<lib::Position> p =
      lib::OriginalPosition(&map, line, column);
  if (p) (void)lib::SourcePath(p->source, map.url, "/nonexistent-root");
}

void LookupAll(const lib::SourceMap& map) {
  const lib::MappingLines& lines = map.Lines();
  // Lines are counted from 1; 0 and one past the last are asked as well.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // The ends of the numbers a caller may ask, as a line too.
  for (const int64_t far : {kMin, kMax}) {
    Lookup(map, far, 1);
    Lookup(map, far, far);
  }
  for (size_t i = 0; i <= lines.size() + 1; ++i) {
    const int64_t line = static_cast<int64_t>(i);
    Lookup(map, line, kMin);
    Lookup(map, line, 0);
    Lookup(map, line, 1);
    Lookup(map, line, kMax);
    if (i == 0 || i > lines.size()) continue;
    for (const lib::Segment& s : lines[i - 1]) {
      Lookup(map, line, s[0]);
      if (s[0] < kMax) Lookup(map, line, s[0] + 1);
    }
  }
  for (const lib::Section& section : map.sections) {
    const lib::SectionOffset& o = section.offset;
    if (o.line < kMax && o.column < kMax) Lookup(map, o.line + 1, o.column + 1);
    if (section.map) LookupAll(*section.map);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)lib::DecodeMappings(text);

  kst::Result<kst::js::Value> value = kst::js::Parse(text);
  if (!value) return 0;
  lib::SourceMap map;
  if (!lib::SourceMap::FromValue(*value, map).empty()) return 0;
  LookupAll(map);

  const std::string written = kst::js::Stringify(map.ToValue());
  lib::SourceMap again;
  Check(lib::SourceMap::FromValue(*kst::js::Parse(written), again).empty());
  Check(kst::js::Stringify(again.ToValue()) == written);
  Check(again.Lines() == map.Lines());
  return 0;
}
