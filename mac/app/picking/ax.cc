/*
 * Reads other applications' accessibility elements and decides whether the browser extension,
 * rather than the desktop picker, should handle a screen point. Typed attribute reads turn a
 * failed read or an unexpected type into "none", and the name, frame, hover and ancestor logic is
 * built on them. A hit test yields an element, which can then be checked for lying in a web page
 * the extension may work on. Pages confirmed that way go into a lock-guarded map per process, so
 * later checks of the same area need no further walk through the tree for a few seconds.
 */
#include "mac/app/picking/ax.h"

#include <map>
#include <set>

#include "base/ascii.h"
#include "base/percent.h"
#include "mac/app/picking/integrations.h"
#include "mac/app/shell/hub_browsers.h"
#include "mac/app/shell/text.h"
#include "mac/app/shell/url_text.h"
#include "mac/platform/apps.h"
#include "mac/platform/clock.h"
#include "mac/platform/system.h"
#include "task/mutex.h"

namespace kst::mac {
namespace {

using platform::AXValue;

// The web pages confirmed per process, and when.
struct WebArea {
  platform::Rect frame;
  platform::Time at;
};

// The map is written on the accessibility queue and also read by InExtensionArea, which may run on
// the event-tap thread, so each access needs this lock.
task::Mutex area_lock;
std::map<pid_t, std::vector<WebArea>> web_areas;  // guarded by area_lock

// Processes already prepared; touched only on the accessibility queue.
std::set<pid_t> nudged;

// The limit is exclusive: with 3.0 seconds, a page confirmed 2.9 seconds ago still counts and one
// confirmed exactly 3.0 seconds ago doesn't.
bool Young(const WebArea& area, platform::Time now) {
  const std::chrono::duration<double> age = now - area.at;
  return age.count() < AX::kWebAreaSeconds;
}

std::optional<std::string> NonEmpty(std::string_view s) {
  if (s.empty()) return std::nullopt;
  return std::string(s);
}

}  // namespace

std::string Tag(std::string_view role) {
  if (role.starts_with("AX")) role.remove_prefix(2);
  if (role.empty()) return "element";
  std::string tag(role);
  // Roles are ASCII; a first byte outside it is left as it is.
  tag[0] = AsciiLower(tag[0]);
  return tag;
}

std::string ShortForm(std::string_view role,
                      const std::optional<std::string>& name) {
  std::string out = Tag(role);
  if (name) {
    out += " \"";
    // The cut counts graphemes, not bytes or code points, so an "e" with a combining accent counts
    // once and is never split. No ellipsis marks a cut.
    out += FirstGraphemes(*name, 40).text;
    out += '"';
  }
  return out;
}

platform::AXValue AXEl::Attr(std::string_view name) const {
  return platform::AXAttribute(ref_, name);
}

std::optional<std::string> AXEl::Text(std::string_view name) const {
  AXValue v = Attr(name);
  if (v.type != AXValue::Type::kText) return std::nullopt;
  return std::move(v.text);
}

std::optional<std::string> AXEl::Url(std::string_view name) const {
  AXValue v = Attr(name);
  if (v.type != AXValue::Type::kUrl) return std::nullopt;
  return std::move(v.text);
}

// All or nothing: one item that isn't a usable element discards the whole list. An empty array
// gives an empty list, not none.
std::optional<std::vector<AXEl>> AXEl::Elements(std::string_view name) const {
  AXValue v = Attr(name);
  if (v.type != AXValue::Type::kArray) return std::nullopt;
  std::vector<AXEl> out;
  for (AXValue& item : v.items) {
    if (item.type != AXValue::Type::kElement || !item.element) {
      return std::nullopt;
    }
    out.emplace_back(std::move(item.element));
  }
  return out;
}

std::optional<std::vector<std::string>> AXEl::Strings(
    std::string_view name) const {
  AXValue v = Attr(name);
  if (v.type != AXValue::Type::kArray) return std::nullopt;
  std::vector<std::string> out;
  for (AXValue& item : v.items) {
    if (item.type != AXValue::Type::kText) return std::nullopt;
    out.push_back(std::move(item.text));
  }
  return out;
}

std::optional<std::string> AXEl::String(std::string_view name) const {
  auto text = Text(name);
  if (!text) return std::nullopt;
  return NonEmpty(TrimUnicodeSpace(*text));
}

std::string AXEl::Role() const {
  return String("AXRole").value_or("AXUnknown");
}

std::optional<AXEl> AXEl::Window() const {
  AXValue v = Attr("AXWindow");
  if (v.type != AXValue::Type::kElement || !v.element) return std::nullopt;
  return AXEl(std::move(v.element));
}

std::optional<AXEl> AXEl::Parent() const {
  AXValue v = Attr("AXParent");
  if (v.type != AXValue::Type::kElement || !v.element) return std::nullopt;
  return AXEl(std::move(v.element));
}

std::vector<AXEl> AXEl::Children() const {
  return Elements("AXChildren").value_or(std::vector<AXEl>{});
}

// Each attribute is tried through String, so a title of only white space counts as missing and the
// description gets its turn. The role is requested only when all four are blank or missing.
std::optional<std::string> AXEl::Name() const {
  if (auto title = String("AXTitle")) return title;
  for (const char* attribute :
       {"AXDescription", "AXLabel", "AXPlaceholderValue"}) {
    if (auto s = String(attribute)) return s;
  }
  if (Role() == "AXStaticText") return String("AXValue");
  return std::nullopt;
}

std::optional<platform::Rect> AXEl::Frame() const {
  AXValue at = Attr("AXPosition");
  if (at.type != AXValue::Type::kPoint) return std::nullopt;
  AXValue size = Attr("AXSize");
  if (size.type != AXValue::Type::kSize) return std::nullopt;
  return platform::Rect{at.point.x, at.point.y, size.size.w, size.size.h};
}

std::string AXEl::Short() const { return ShortForm(Role(), Name()); }

std::optional<pid_t> AXEl::Pid() const { return platform::AXPid(ref_); }

bool AXEl::operator==(const AXEl& other) const {
  return platform::AXEqual(ref_, other.ref_);
}

std::optional<Hover> Hover::Of(const AXEl& element) {
  // The code below picks values by position in this list, so a change of order must be carried
  // through to indices 0 to 6. AXLabel isn't among them, so a static text with label "Label" and
  // value "Total" hovers as "Total", while Name() gives "Label".
  static const std::vector<std::string> kNames = {
      "AXRole",  "AXTitle",    "AXDescription", "AXPlaceholderValue",
      "AXValue", "AXPosition", "AXSize"};
  auto values = platform::AXAttributes(element.ref(), kNames);
  if (!values || values->size() != kNames.size()) return std::nullopt;
  const AXValue& at = (*values)[5];
  const AXValue& size = (*values)[6];
  if (at.type != AXValue::Type::kPoint || size.type != AXValue::Type::kSize) {
    return std::nullopt;
  }
  // Written as a negated "greater than" so that a NaN size is rejected too.
  if (!(size.size.w > 0) || !(size.size.h > 0)) return std::nullopt;
  auto text = [&](size_t i) -> std::optional<std::string> {
    const AXValue& v = (*values)[i];
    if (v.type != AXValue::Type::kText) return std::nullopt;
    return NonEmpty(TrimUnicodeSpace(v.text));
  };
  Hover hover;
  hover.role = text(0).value_or("AXUnknown");
  for (size_t i : {1, 2, 3}) {
    if ((hover.name = text(i))) break;
  }
  if (!hover.name && hover.role == "AXStaticText") hover.name = text(4);
  hover.frame = {at.point.x, at.point.y, size.size.w, size.size.h};
  return hover;
}

const AXEl& AX::SystemWide() {
  // Allocated once and never freed, so no destructor runs at exit while another thread may still
  // use it. Initialization of a function-local static is thread-safe.
  static const AXEl* system_wide = new AXEl(platform::AXSystemWide());
  return *system_wide;
}

std::optional<AXEl> AX::ElementAt(platform::Point point, bool own) {
  auto hit = platform::AXElementAtPosition(SystemWide().ref(),
                                           static_cast<float>(point.x),
                                           static_cast<float>(point.y));
  if (!hit) return std::nullopt;
  AXEl element(std::move(*hit));
  const pid_t pid = element.Pid().value_or(0);
  if (pid == platform::ProcessId()) {
    if (own) return element;
    return std::nullopt;
  }
  if (!own && !nudged.contains(pid)) {
    // Recorded before the repeat call below, which then finds the process already in the set and
    // can't prepare it again. A process whose preparation changes nothing is recorded too, so it
    // is asked just once.
    nudged.insert(pid);
    if (Integrations::Prepare(pid)) return ElementAt(point, false);
  }
  return element;
}

// Rebuilds the process's list without expired entries and without an older entry for the same
// frame, so a page confirmed again is stored once with a fresh time.
void AX::Remember(pid_t pid, const platform::Rect& frame) {
  const platform::Time now = platform::Now();
  std::vector<WebArea>& areas = web_areas[pid];
  std::vector<WebArea> kept;
  for (const WebArea& area : areas) {
    if (Young(area, now) && !(area.frame == frame)) kept.push_back(area);
  }
  kept.push_back({frame, now});
  areas = std::move(kept);
}

bool AX::RememberedAt(pid_t pid, platform::Point point) {
  const platform::Time now = platform::Now();
  // Takes the lock itself, so callers must not already hold it.
  task::MutexLock lock(&area_lock);
  auto it = web_areas.find(pid);
  if (it == web_areas.end()) return false;
  for (const WebArea& area : it->second) {
    if (Young(area, now) && area.frame.Contains(point)) return true;
  }
  return false;
}

bool AX::InExtensionArea(platform::Point point) {
  if (HubBrowsers::Count() < 1) return false;
  auto front = platform::FrontmostApplication();
  if (!front) return false;
  return RememberedAt(front->pid, point);
}

bool AX::BelongsToExtension(const AXEl& element, platform::Point point) {
  if (HubBrowsers::Count() < 1) return false;
  const pid_t pid = element.Pid().value_or(0);
  auto app = platform::RunningApplication(pid);
  if (!app || !app->bundle_id || !IsChromiumBrowser(*app->bundle_id)) {
    return false;
  }
  // A hit here doesn't renew the entry. Once it expires, the page has to be confirmed again by the
  // walk below.
  if (RememberedAt(pid, point)) return true;

  std::optional<AXEl> web_area;
  // Here the page lies below the element, so walking up from the scroll area would miss it. Only
  // direct children are looked at, and the first page wins.
  if (element.Role() == "AXScrollArea") {
    for (const AXEl& child : element.Children()) {
      if (child.Role() == "AXWebArea") {
        web_area = child;
        break;
      }
    }
  }
  if (!web_area) {
    // The element and at most 59 ancestors.
    std::optional<AXEl> at = element;
    for (int examined = 1; at->Role() != "AXWebArea"; ++examined) {
      if (examined == 60) return false;
      at = at->Parent();
      if (!at) return false;
    }
    web_area = at;
  }

  // The address may come as a URL value or as plain text, so both forms are tried.
  std::optional<std::string> address = web_area->Url("AXURL");
  if (!address) address = web_area->String("AXURL");
  if (!Injectable(address)) return false;
  // The frame is requested before the lock is taken, so a slow answer from the browser doesn't
  // hold up a thread waiting in RememberedAt. Without a frame the answer is still true, but
  // nothing is remembered.
  if (auto frame = web_area->Frame()) {
    task::MutexLock lock(&area_lock);
    Remember(pid, *frame);
  }
  return true;
}

namespace {

// Whether `url` reads as an address: printable ASCII without the
// characters an address never holds bare, and every "%" followed by two
// hex digits.
bool ParsesAsUrl(std::string_view url) {
  constexpr std::string_view kNever = " \"<>\\^`{|}";
  for (size_t i = 0; i < url.size(); ++i) {
    // Unsigned, so that bytes from 0x80 up compare as large values and fail the range test instead
    // of turning negative.
    const unsigned char c = static_cast<unsigned char>(url[i]);
    if (c <= 0x20 || c >= 0x7F ||
        kNever.find(url[i]) != std::string_view::npos) {
      return false;
    }
  }
  return !url.empty() && BadEscapeAt(url) == std::string_view::npos;
}

// The extension of the address's last path component, as a path reads it:
// "pdf" for /docs/a.pdf and /docs/a.pdf/, none for /docs/.pdf or /docs/a.
std::string PathExtension(std::string_view url) {
  // Relies on the caller having checked for a scheme, so a colon is present.
  size_t colon = url.find(':');
  std::string_view rest = url.substr(colon + 1);
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    size_t path = rest.find_first_of("/?#");
    rest =
        path == std::string_view::npos ? std::string_view() : rest.substr(path);
  }
  rest = rest.substr(0, rest.find_first_of("?#"));
  while (rest.ends_with('/')) rest.remove_suffix(1);
  // Decoded only after the split, so an escaped slash doesn't start a new component, while
  // "report%2Epdf" still gives "pdf". With no slash left, rfind gives npos, and adding 1 wraps to
  // 0, which keeps the whole text.
  std::string last = PercentDecoded(rest.substr(rest.rfind('/') + 1));
  size_t dot = last.rfind('.');
  if (dot == std::string::npos || dot == 0) return "";
  return last.substr(dot + 1);
}

}  // namespace

bool AX::Injectable(const std::optional<std::string>& url) {
  if (!url) return false;
  const std::string_view u = *url;
  if (!u.starts_with("http:") && !u.starts_with("https:") &&
      !u.starts_with("file:")) {
    return false;
  }
  // The Chrome Web Store, whose pages no extension may touch.
  for (std::string_view store : {"https://chromewebstore.google.com",
                                 "https://chrome.google.com/webstore"}) {
    // The prefix must end the address or be followed by a slash, so /webstore/category is refused
    // but /webstorefront is not.
    if (u.starts_with(store) &&
        (u.size() == store.size() || u[store.size()] == '/')) {
      return false;
    }
  }
  if (!ParsesAsUrl(u)) return true;
  return !EqualFoldAscii(PathExtension(u), "pdf");
}

std::optional<platform::Rect> AX::SimulatorScreen(const AXEl& element) {
  std::optional<AXEl> last;
  std::optional<AXEl> at = element.Parent();
  for (int passed = 0; at && passed < 30; ++passed) {
    const std::string role = at->Role();
    if (role == "AXWindow" || role == "AXApplication") break;
    last = at;
    at = at->Parent();
  }
  // The element's own frame is used only when no ancestor was passed. If the chosen ancestor's
  // frame doesn't read, the result is none.
  return last ? last->Frame() : element.Frame();
}

}  // namespace kst::mac
