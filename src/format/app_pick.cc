// The block of a pick made in a desktop app.
#include <fmt/format.h>

#include <optional>
#include <string>

#include "format/pick.h"
#include "format/pieces.h"
#include "js/json.h"
#include "js/strings.h"

namespace kst::format {
namespace {

// Accessibility names can be whole paragraphs; the heading keeps a line.
constexpr int64_t kNameMax = 80;

std::string Dotted(std::string c) { return "." + c; }

// Gives the quoted name with its leading space, ready to follow the tag, or an empty string when
// the name is falsy or nothing is left after squashing.
std::string AppNamePart(const js::Value& name) {
  if (!js::Truthy(name)) return {};
  std::string s = js::Squash(js::Str(name));
  if (s.empty()) return {};
  // The ellipsis counts towards the limit: a name of 81 is cut to 79 plus the ellipsis, which
  // makes 80, while a name of exactly 80 stays whole.
  if (js::Len(s) > kNameMax) s = js::Slice(s, 0, kNameMax - 1) + "…";
  return " \"" + s + "\"";
}

std::string AppLine(const js::Value& pick, const js::Value& data) {
  const js::Value& app_label = js::Get(pick, "integration", "appLabel");
  // A label from the integration replaces the whole line, so the bundle id, the window and the
  // closing note are left out.
  if (js::Truthy(app_label)) return "app: " + js::Str(app_label);
  // The empty object stands in for a missing app, so the line then starts with "app: ?".
  const js::Value app = js::Or(js::Get(data, "app"), js::NewObject());
  std::string line = "app: " + js::Str(js::Or(js::Get(app, "name"), "?"));
  if (js::Truthy(js::Get(app, "bundleId"))) {
    line += " (" + js::Str(js::Get(app, "bundleId")) + ")";
  }
  if (js::Truthy(js::Get(data, "window"))) {
    line += "  ·  window \"" + js::Str(js::Get(data, "window")) + "\"";
  }
  return line + "  (a macOS app, picked through accessibility)";
}

// A non-null inner takes over the line completely: the role, subrole and description of the outer
// element are then not shown.
std::string RoleLine(const js::Value& data, const js::Value* inner) {
  if (inner != nullptr) {
    std::string source = js::Str(js::Get(*inner, "integration"));
    if (source == "android") source = "adb";
    return "role: " + js::Str(js::Get(*inner, "role")) +
           "  (inside the window, read through " + source + ")";
  }
  std::string line = "role: " + js::Str(js::Get(data, "role"));
  if (js::Truthy(js::Get(data, "subrole"))) {
    line += " / " + js::Str(js::Get(data, "subrole"));
  }
  if (js::Truthy(js::Get(data, "roleDescription"))) {
    line += "  (" + js::Str(js::Get(data, "roleDescription")) + ")";
  }
  return line;
}

// The DOM details Chromium content exposes through accessibility, unless
// the framework reader already described the DOM in its own lines.
std::optional<std::string> DomLine(const js::Value& data,
                                   const js::Value& reader_lines) {
  for (const js::Value& l : js::Arr(reader_lines)) {
    if (js::Str(l).starts_with("dom: ")) return std::nullopt;
  }
  const js::Value& id = js::Get(data, "dom", "id");
  const js::Value& classes = js::Get(data, "dom", "classes");
  // Either an id or one class is enough. An id "save" with classes "btn" and "big" gives "dom:
  // #save.btn.big" before the closing note.
  if (!js::Truthy(id) && !NonEmptyList(classes)) return std::nullopt;
  std::string line = "dom: ";
  if (js::Truthy(id)) line += "#" + js::Str(id);
  line += JoinStr(classes, "", Dotted);
  return line + "  (from Chromium's accessibility tree)";
}

}  // namespace

// Builds the block line by line in a fixed order, leaving out optional lines whose data is
// missing. The heading, app and role lines are always there; hosted is passed on to the heading
// and drops the screenshot lines at the end.
std::string FormatAppPick(const js::Value& pick, const js::Value& data,
                          bool hosted) {
  // A finer element counts only when hover inspection gave it a box.
  const js::Value& inner_value = js::Get(data, "inner");
  // Null makes the tag, name, role and box below describe the outer element instead.
  const js::Value* inner =
      js::Truthy(js::Get(inner_value, "rect")) ? &inner_value : nullptr;
  const js::Value& head = js::Get(pick, "integration", "head");

  js::Value tag, name;
  if (js::Truthy(head)) {
    // Only the tag falls back to the picked element. The name comes from head alone, so a head
    // without one leaves the name part empty.
    tag = js::Or(js::Get(head, "tag"),
                 inner ? js::Get(*inner, "role") : js::Get(data, "tag"));
    name = js::Get(head, "name");
  } else {
    tag = inner ? js::Get(*inner, "role") : js::Get(data, "tag");
    name = inner ? js::Get(*inner, "name") : js::Get(data, "name");
  }

  Lines lines;
  lines.push_back(Heading(pick, tag, AppNamePart(name), hosted));
  lines.push_back(AppLine(pick, data));
  if (js::Truthy(js::Get(data, "url"))) {
    lines.push_back("document: " + js::Str(js::Get(data, "url")));
  }
  lines.push_back(RoleLine(data, inner));
  if (js::Truthy(js::Get(data, "identifier"))) {
    lines.push_back("identifier: " + js::Str(js::Get(data, "identifier")) +
                    "  (accessibility identifier: SwiftUI "
                    ".accessibilityIdentifier, React Native testID, AppKit "
                    "identifier)");
  }
  for (std::string& l : TextLines(data)) lines.push_back(std::move(l));
  if (js::Truthy(js::Get(data, "help"))) {
    // Stringify writes the help text as a JSON string, so a line break in it is escaped and the
    // entry stays on one line.
    lines.push_back("help: " + js::Stringify(js::Get(data, "help")));
  }
  if (NonEmptyList(js::Get(data, "ancestors"))) {
    lines.push_back("inside: " + JoinStr(js::Get(data, "ancestors"), " > "));
  }
  // These children belong to the outer element, so they are left out when the block describes the
  // inner one.
  if (NonEmptyList(js::Get(data, "children")) && inner == nullptr) {
    lines.push_back("contains: " + JoinStr(js::Get(data, "children"), ", "));
  }
  // The box belongs to the same element as the role line, but the screen size comes from data in
  // both cases.
  const js::Value& rect =
      inner ? js::Get(*inner, "rect") : js::Get(data, "rect");
  if (js::Truthy(rect)) {
    lines.push_back(fmt::format(
        "box: {}×{} at ({},{}) on a {}×{} screen", js::Str(js::Get(rect, "w")),
        js::Str(js::Get(rect, "h")), js::Str(js::Get(rect, "x")),
        js::Str(js::Get(rect, "y")), js::Str(js::Get(data, "screen", "w")),
        js::Str(js::Get(data, "screen", "h"))));
  }
  const js::Value& reader_lines = js::Get(pick, "integration", "lines");
  // Goes ahead of the reader's lines, which follow in their own order.
  if (auto dom = DomLine(data, reader_lines)) lines.push_back(*std::move(dom));
  for (const js::Value& l : js::Arr(reader_lines)) {
    lines.push_back(js::Str(l));
  }
  if (!hosted) {
    for (std::string& l : ShotLines(pick)) lines.push_back(std::move(l));
  }
  return JoinLines(lines);
}

}  // namespace kst::format
