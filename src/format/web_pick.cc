// The block of a pick made in a web page.
#include <fmt/format.h>

#include <string>

#include "format/kst_cmd.h"
#include "format/pick.h"
#include "format/pieces.h"
#include "js/json.h"

namespace kst::format {
namespace {

std::string StylesText(const js::Value& styles) {
  std::string out;
  const js::Object& o = styles.AsObject();
  for (const std::string& key : o.Keys()) {
    if (!out.empty()) out += "; ";
    out += key + ":" + js::Str(o.Get(key));
  }
  return out;
}

}  // namespace

std::string Pick(const js::Value& pick, bool html, bool hosted) {
  const js::Value d = js::Or(js::Get(pick, "data"), js::NewObject());
  const js::Value& kind = js::Get(d, "kind");
  if (kind.IsString() && kind.AsString() == "app") {
    return FormatAppPick(pick, d, hosted);
  }
  const js::Value r = js::Or(js::Get(pick, "react"), js::NewObject());

  Lines lines;
  lines.push_back(
      Heading(pick, js::Get(d, "tag"), NamePart(js::Get(d, "name")), hosted));
  for (std::string& l : PageLines(d)) lines.push_back(std::move(l));
  lines.push_back("selector: " + js::Str(js::Get(d, "selector")));
  if (js::Truthy(js::Get(d, "role"))) {
    lines.push_back("role: " + js::Str(js::Get(d, "role")));
  }
  for (std::string& l : TextLines(d)) lines.push_back(std::move(l));

  if (NonEmptyList(js::Get(r, "components"))) {
    std::string line = "component: " + JoinStr(js::Get(r, "components"), " ← ");
    if (js::Truthy(js::Get(r, "framework"))) {
      line += "  (" + js::Str(js::Get(r, "framework")) + ")";
    }
    lines.push_back(std::move(line));
  }
  if (js::Truthy(js::Get(r, "source"))) {
    std::string line = "source: " + js::Str(js::Get(r, "source"));
    if (js::Truthy(js::Get(r, "sourceApprox"))) line += "  (approx)";
    lines.push_back(std::move(line));
  }
  if (js::Truthy(js::Get(r, "props"))) {
    lines.push_back("props: " + js::Str(js::Get(r, "props")));
  }
  if (NonEmptyList(js::Get(d, "ancestors"))) {
    lines.push_back("inside: " + JoinStr(js::Get(d, "ancestors"), " > "));
  }
  if (js::Truthy(js::Get(d, "rect"))) {
    lines.push_back(fmt::format(
        "box: {}×{} at ({},{}) in a {}×{} viewport",
        js::Str(js::Get(d, "rect", "w")), js::Str(js::Get(d, "rect", "h")),
        js::Str(js::Get(d, "rect", "x")), js::Str(js::Get(d, "rect", "y")),
        js::Str(js::Get(d, "viewport", "w")),
        js::Str(js::Get(d, "viewport", "h"))));
  }
  const js::Value& styles = js::Get(d, "styles");
  if (js::Truthy(styles)) {
    lines.push_back("styles: " +
                    (styles.IsObject() ? StylesText(styles) : std::string()));
  }
  const js::Value& attrs = js::Get(d, "attrs");
  if (js::Truthy(attrs) && !(attrs.IsObject() && attrs.AsObject().Len() == 0)) {
    lines.push_back("attrs: " + js::Stringify(attrs));
  }
  if (html && js::Truthy(js::Get(d, "html"))) {
    std::string hint;
    if (js::Truthy(js::Get(pick, "snapshot")) && !hosted) {
      hint = KstCmd() + " snapshot";
    }
    lines.push_back("html: " + ChipHTML(js::Str(js::Get(d, "html")), hint));
  }
  if (!hosted) {
    for (std::string& l : ShotLines(pick)) lines.push_back(std::move(l));
  }
  return JoinLines(lines);
}

}  // namespace kst::format
