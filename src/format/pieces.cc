#include "format/pieces.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>
#include <cmath>

#include "format/kst_cmd.h"
#include "js/json.h"
#include "js/number.h"
#include "js/strings.h"
#include "paths/paths.h"

namespace kst::format {
namespace {

// What the browser appends to an element's HTML when it cut it.
constexpr std::string_view kCutMarker = "…(truncated)";
constexpr int64_t kHtmlShown = 400;
// A tag end this early would throw away too much; cut at the limit then.
constexpr int64_t kHtmlMinTagCut = 200;

// JavaScript's === for the values a pick holds: objects and lists by
// reference.
bool StrictEquals(const js::Value& a, const js::Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case js::Value::Kind::kUndefined:
    case js::Value::Kind::kNull:
      return true;
    case js::Value::Kind::kBoolean:
      return a.AsBool() == b.AsBool();
    case js::Value::Kind::kNumber:
      return a.AsNumber() == b.AsNumber();
    case js::Value::Kind::kString:
      return a.AsString() == b.AsString();
    case js::Value::Kind::kArray:
      return &a.AsArray() == &b.AsArray();
    case js::Value::Kind::kObject:
      return a.AsObject().SameAs(b.AsObject());
  }
  return false;
}

}  // namespace

std::string Label(const js::Value& id) {
  std::string s = js::Str(id);
  if (s.starts_with("kst_")) s.erase(0, 4);
  return "[element #" + s + "]";
}

std::string Ago(const js::Value& time, double now_ms) {
  const double s = std::floor((now_ms - js::Number(time)) / 1000 + 0.5);
  if (s < 60) return js::NumberString(s) + "s ago";
  if (s < 3600) return js::NumberString(std::floor(s / 60 + 0.5)) + "m ago";
  return js::NumberString(std::floor(s / 3600 + 0.5)) + "h ago";
}

std::string Ago(const js::Value& time) {
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return Ago(time, static_cast<double>(now.count()));
}

std::string Heading(const js::Value& pick, const js::Value& tag,
                    std::string_view name_part, bool short_form) {
  std::string first = fmt::format("{} <{}>{}", Label(js::Get(pick, "id")),
                                  js::Str(tag), name_part);
  if (short_form) return first;
  return fmt::format("{}  ·  {}  ·  picked {}", first,
                     js::Str(js::Get(pick, "id")),
                     Ago(js::Get(pick, "createdAt")));
}

Lines PageLines(const js::Value& data) {
  std::string title;
  if (js::Truthy(js::Get(data, "title"))) {
    title = "  (\"" + js::Str(js::Get(data, "title")) + "\")";
  }
  const std::string url = js::Str(js::Get(data, "url"));
  const js::Value& frame_of = js::Get(data, "frameOf");
  if (js::Truthy(frame_of)) {
    return {"page: " + js::Str(frame_of),
            "frame: " + url + title +
                "  (an iframe in that page; the box below is in the frame's "
                "viewport)"};
  }
  return {"page: " + url + title};
}

Lines TextLines(const js::Value& data) {
  Lines lines;
  const js::Value& text = js::Get(data, "text");
  if (js::Truthy(text) && !StrictEquals(text, js::Get(data, "name"))) {
    lines.push_back("text: " + js::Stringify(text));
  }
  const js::Value& value = js::Get(data, "value");
  if (!js::Nullish(value)) lines.push_back("value: " + js::Stringify(value));
  return lines;
}

Lines ShotLines(const js::Value& pick) {
  Lines lines;
  const std::string id = js::Str(js::Get(pick, "id"));
  if (js::Truthy(js::Get(pick, "shot"))) {
    lines.push_back("screenshot: " +
                    paths::Tilde(js::Str(js::Get(pick, "shot"))));
  }
  if (js::Truthy(js::Get(pick, "readable")) &&
      js::Truthy(js::Get(pick, "data", "textCut"))) {
    lines.push_back("read: " + KstCmd() + " read " + id +
                    " — what it says: all its text and form values (text "
                    "above was cut at 300 chars)");
  }
  if (js::Truthy(js::Get(pick, "snapshot"))) {
    lines.push_back("snapshot: " + KstCmd() + " snapshot " + id +
                    " --text — how it looks and is built: its HTML and the "
                    "CSS applied to it");
  }
  return lines;
}

std::string ChipHTML(std::string_view html, std::string_view hint) {
  std::string_view text = html;
  const bool cut = text.ends_with(kCutMarker);
  if (cut) text.remove_suffix(kCutMarker.size());
  if (!cut && js::Len(text) <= kHtmlShown) return std::string(html);

  const int64_t i = js::LastIndexOf(text, ">", kHtmlShown);
  const std::string kept = i > kHtmlMinTagCut ? js::Slice(text, 0, i + 1)
                                              : js::Slice(text, 0, kHtmlShown);
  return fmt::format("{}… (cut at {} of {}{} chars{})", kept, js::Len(kept),
                     js::Len(html), cut ? "+" : "",
                     hint.empty() ? "" : fmt::format("; all of it: {}", hint));
}

std::string Same(std::string s) { return s; }

std::string JoinStr(const js::Value& list, std::string_view separator,
                    StrMap map) {
  std::string out;
  bool first = true;
  for (const js::Value& item : js::Arr(list)) {
    if (!first) out += separator;
    first = false;
    out += map(js::Str(item));
  }
  return out;
}

bool NonEmptyList(const js::Value& v) {
  return v.IsArray() && !v.AsArray().empty();
}

std::string NamePart(const js::Value& name) {
  if (!js::Truthy(name)) return {};
  return " \"" + js::Str(name) + "\"";
}

std::string JoinLines(const Lines& lines) {
  return fmt::format("{}", fmt::join(lines, "\n"));
}

}  // namespace kst::format
