// The app-pick data: the object a desktop pick carries to the hub, which
// locates, enriches and describes the element from it. Its keys, value
// forms and limits are what the hub reads.
#include <cmath>

#include "mac/app/picking/ax.h"
#include "mac/app/picking/integrations.h"
#include "mac/app/shell/text.h"
#include "mac/platform/apps.h"
#include "mac/platform/screens.h"

namespace kst::mac {
namespace {

using platform::AXValue;
using platform::Rect;

// A coordinate as the hub takes it: truncated toward zero, with no
// negative zero. A value that is not finite or does not fit a 64-bit
// integer has no whole number; the rectangle holding it is left out.
std::optional<double> HubCoordinate(double v) {
  // The bound is 2^63, one past the largest signed 64-bit integer.
  if (!std::isfinite(v) || std::fabs(v) >= 9223372036854775808.0) {
    return std::nullopt;
  }
  // -3.7 becomes -3. Truncating -0.4 gives -0.0, which adding 0.0 turns into plain 0.
  return std::trunc(v) + 0.0;
}

// All four numbers or nothing, so the hub never gets a partial rectangle.
std::optional<js::Object> RectObject(const Rect& r) {
  auto x = HubCoordinate(r.x), y = HubCoordinate(r.y), w = HubCoordinate(r.w),
       h = HubCoordinate(r.h);
  if (!x || !y || !w || !h) return std::nullopt;
  return js::NewObject("x", *x, "y", *y, "w", *w, "h", *h);
}

void SetRect(js::Object& data, std::string_view key, const Rect& r) {
  if (auto o = RectObject(r)) data.Set(key, *o);
}

// The screen (AppKit's frames) holding the centre of a top-left
// rectangle, else the main screen.
std::optional<platform::Screen> ScreenOf(const Rect& r) {
  std::vector<platform::Screen> screens = platform::Screens();
  if (screens.empty()) return std::nullopt;
  // Flipped against the height of the first screen, as the overlay does.
  const double first_height = screens.front().frame.h;
  // Turns the top-left rectangle into bottom-up coordinates. With a first screen 700 high, y 100
  // and height 20 put the centre at 700 - 120 + 10 = 590.
  const platform::Point centre{r.x + r.w / 2,
                               first_height - r.MaxY() + r.h / 2};
  for (const platform::Screen& s : screens) {
    if (s.frame.Contains(centre)) return s;
  }
  return screens.front();
}

}  // namespace

// Reads the element itself, then climbs its parents for the window, page and ancestors, and last
// lists its children. Most keys are set only when the element answers, so a missing key means
// there was no value.
js::Object AX::PickData(const AXEl& element) {
  js::Object data = js::NewObject();
  const std::string role = element.Role();
  data.Set("kind", "app");
  data.Set("role", role);
  data.Set("tag", Tag(role));
  const pid_t pid = element.Pid().value_or(0);
  auto app = platform::RunningApplication(pid);
  const std::string bundle_id =
      app && app->bundle_id ? *app->bundle_id : std::string();
  data.Set("app", js::NewObject(
                      "name", app && app->name ? *app->name : std::string("?"),
                      "bundleId", bundle_id, "pid", pid));

  if (auto s = element.String("AXSubrole")) data.Set("subrole", *s);
  if (auto s = element.String("AXRoleDescription")) {
    data.Set("roleDescription", *s);
  }
  if (auto name = element.Name()) {
    // Limits count graphemes, so a cut never splits a character as the user sees it.
    data.Set("name", FirstGraphemes(*name, 200).text);
  }
  if (auto s = element.String("AXIdentifier")) data.Set("identifier", *s);
  if (auto s = element.String("AXHelp")) {
    data.Set("help", FirstGraphemes(*s, 300).text);
  }

  // The value's type picks the key: text goes under "text", a number or boolean under "value".
  // Empty text is left out, and "textCut" appears only when something was cut.
  const AXValue value = element.Attr("AXValue");
  if (value.type == AXValue::Type::kText) {
    if (!value.text.empty()) {
      GraphemeCut cut = FirstGraphemes(value.text, 300);
      data.Set("text", cut.text);
      if (cut.cut) data.Set("textCut", true);
    }
  } else if (value.type == AXValue::Type::kNumber) {
    data.Set("value", value.number);
  } else if (value.type == AXValue::Type::kBoolean) {
    data.Set("value", value.boolean);
  }

  const std::optional<Rect> frame = element.Frame();
  if (frame) {
    // "screen" is written only along with a usable "rect".
    if (auto rect = RectObject(*frame)) {
      data.Set("rect", *rect);
      if (auto screen = ScreenOf(*frame)) {
        auto w = HubCoordinate(screen->frame.w),
             h = HubCoordinate(screen->frame.h);
        if (w && h) data.Set("screen", js::NewObject("w", *w, "h", *h));
      }
    }
  }
  // The climb below starts at the parent, so a picked window has to record its own frame and title
  // here.
  if (role == "AXWindow" && frame) {
    SetRect(data, "windowRect", *frame);
    if (auto title = element.String("AXTitle")) {
      data.Set("window", *title);
      data.Set("title", *title);
    }
  }

  const bool simulator = bundle_id == kSimulatorBundleId;
  std::vector<std::string> listed;  // nearest first
  bool in_web_area = false;
  std::optional<AXEl> screen_element;
  // Ends at the window, the application, the top of the tree or 30 listed ancestors, whichever
  // comes first.
  for (std::optional<AXEl> at = element.Parent(); at; at = at->Parent()) {
    const std::string up = at->Role();
    if (up == "AXWebArea") {
      in_web_area = true;
      // The climb goes outwards, so with nested web areas the innermost URL is kept.
      if (!data.Has("url")) {
        if (auto url = at->Url("AXURL")) data.Set("url", *url);
      }
    }
    if (up == "AXApplication") break;
    if (up == "AXWindow") {
      if (auto title = at->String("AXTitle")) {
        data.Set("window", *title);
        data.Set("title", *title);
      }
      if (auto window_frame = at->Frame()) {
        SetRect(data, "windowRect", *window_frame);
      }
      // The window's document is used only when no web area gave a URL.
      if (!data.Has("url")) {
        auto url = at->String("AXDocument");
        if (!url) url = at->String("AXURL");
        if (url) data.Set("url", *url);
      }
      break;
    }
    // Unnamed groups are left out and do not count towards the 30.
    if (up != "AXGroup" || at->Name()) listed.push_back(at->Short());
    // Overwritten at each step, unnamed groups included, so it ends as the outermost element
    // reached below the window.
    if (simulator) screen_element = at;
    if (listed.size() >= 30) break;
  }

  if (simulator) {
    // An element directly under the window has no such ancestor and stands in itself.
    const AXEl& screen = screen_element ? *screen_element : element;
    if (auto screen_frame = screen.Frame()) {
      if (auto rect = RectObject(*screen_frame)) {
        rect->Set("role", screen.Role());
        data.Set("screenRect", *rect);
      }
    }
  }

  js::Array ancestors;
  // Keeps the 8 nearest and writes them outermost first: of 10 listed, the two furthest are
  // dropped and the parent comes last.
  const size_t kept = std::min<size_t>(listed.size(), 8);
  for (size_t i = kept; i > 0; --i) ancestors.push_back(listed[i - 1]);
  data.Set("ancestors", std::move(ancestors));

  // The DOM attributes are read only inside a web area, and "dom" is left out when neither has a
  // value.
  if (in_web_area) {
    js::Object dom = js::NewObject();
    if (auto id = element.String("AXDOMIdentifier")) dom.Set("id", *id);
    if (auto classes = element.Strings("AXDOMClassList");
        classes && !classes->empty()) {
      if (classes->size() > 8) classes->resize(8);
      dom.Set("classes", *classes);
    }
    if (dom.Len() > 0) data.Set("dom", dom);
  }

  // The element's own URL comes last, so a link inside a page does not replace the page's address.
  if (!data.Has("url")) {
    if (auto url = element.Url("AXURL")) data.Set("url", *url);
  }

  std::vector<AXEl> children = element.Children();
  if (!children.empty()) {
    js::Array shorts;
    // Only the first 12 children are described, which bounds the object for long lists.
    for (size_t i = 0; i < children.size() && i < 12; ++i) {
      shorts.push_back(children[i].Short());
    }
    data.Set("children", std::move(shorts));
  }
  return data;
}

}  // namespace kst::mac
