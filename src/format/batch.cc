#include "format/batch.h"

#include <fmt/format.h>

#include "format/pick.h"
#include "format/pieces.h"
#include "js/strings.h"

namespace kst::format {
namespace {

// Enough of a name to recognise it beside the chip.
constexpr int64_t kSummaryName = 28;

bool IsApp(const js::Value& pick) {
  const js::Value& kind = js::Get(pick, "data", "kind");
  return kind.IsString() && kind.AsString() == "app";
}

}  // namespace

std::string Picks(const js::Array& picks, bool html) {
  if (picks.empty()) return {};
  std::string out(kDataNotice);
  for (const js::Value& pick : picks) {
    out += "\n\n";
    out += Pick(pick, html, false);
  }
  return out;
}

std::string Context(const js::Array& picks) {
  bool app = false;
  for (const js::Value& pick : picks) app = app || IsApp(pick);
  return fmt::format(
      "The user picked {} element(s) in their {} before sending this message "
      "(they may be referring to it as \"this\"/\"that\"). Each screenshot "
      "is an image file at the path shown; open it if you need to see the "
      "element.\n\n{}",
      picks.size(), app ? "browser or apps on their Mac" : "browser",
      Picks(picks, true));
}

std::string Summary(const js::Array& picks, int64_t width) {
  std::string out;
  for (const js::Value& pick : picks) {
    const js::Value d = js::Or(js::Get(pick, "data"), js::NewObject());
    const std::string t = js::Slice(
        js::Squash(js::Str(js::Or(js::Get(d, "name"), js::Get(d, "text"), ""))),
        0, kSummaryName);
    if (!out.empty()) out += " · ";
    out += Label(js::Get(pick, "id")) + " " +
           js::Str(js::Or(js::Get(d, "tag"), "element"));
    if (!t.empty()) out += " \"" + t + "\"";
  }
  if (js::Len(out) <= width) return out;
  // Slice counts a negative end from the back; no room means no text.
  if (width < 1) return {};
  return js::Slice(out, 0, width - 1) + "…";
}

}  // namespace kst::format
