// The picker's view of other apps through accessibility: one element and
// its attributes in the forms the picker needs, the short tag of a role,
// what the hover highlight shows, hit-testing the screen, and whether a
// point lies in a web page that the browser extension handles itself.
//
// Coordinates are global screen points with the origin at the top left of
// the main display. Every read is a synchronous request to another
// process (bounded by the messaging time-out the picker sets); a read that
// fails reads as missing: nothing here reports an error or logs.
#pragma once

#include <sys/types.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/chromium_browsers.h"
#include "js/value.h"
#include "mac/platform/accessibility.h"
#include "mac/platform/geometry.h"

namespace kst::mac {

// The short lower-case tag of an accessibility role, shown in the
// highlight and sent in picks: "AXButton" gives "button", "AXStaticText"
// "staticText"; a role that leaves nothing gives "element".
std::string Tag(std::string_view role);

// `tag`, then, with a name, a space and the name's first 40 characters
// in double quotes: button "Save".
std::string ShortForm(std::string_view role,
                      const std::optional<std::string>& name);

// One accessibility element. Copies share the reference.
class AXEl {
 public:
  explicit AXEl(platform::AXRef ref) : ref_(std::move(ref)) {}

  const platform::AXRef& ref() const { return ref_; }

  // The attribute as any value (an error value when it does not read).
  platform::AXValue Attr(std::string_view name) const;
  // The attribute typed as text, as an address (its absolute text), as a
  // list of elements or as a list of strings; none when it does not read
  // or is of another type.
  std::optional<std::string> Text(std::string_view name) const;
  std::optional<std::string> Url(std::string_view name) const;
  std::optional<std::vector<AXEl>> Elements(std::string_view name) const;
  std::optional<std::vector<std::string>> Strings(std::string_view name) const;

  // The attribute as text trimmed of white space and line separators at
  // both ends; none when that leaves nothing.
  std::optional<std::string> String(std::string_view name) const;
  // String("AXRole"), or "AXUnknown".
  std::string Role() const;

  std::optional<AXEl> Window() const;
  std::optional<AXEl> Parent() const;
  // In their order; empty when they do not read.
  std::vector<AXEl> Children() const;
  // The first of the title, description, label and placeholder that reads,
  // or the value of static text. Never cut.
  std::optional<std::string> Name() const;
  // Position and size; none when either is missing or of another kind. A
  // zero size is allowed.
  std::optional<platform::Rect> Frame() const;
  // ShortForm of the role and name.
  std::string Short() const;
  // The owning process; none when it cannot be read.
  std::optional<pid_t> Pid() const;

  // Whether both name the same element.
  bool operator==(const AXEl& other) const;

 private:
  platform::AXRef ref_;
};

// What the highlight shows for an element, read in one request.
struct Hover {
  std::string role;  // never empty: "AXUnknown" when the element has none
  std::optional<std::string> name;
  platform::Rect frame;  // width and height greater than 0

  // None when the request fails or the element has no usable position or
  // a size that is not greater than 0 both ways.
  static std::optional<Hover> Of(const AXEl& element);
  std::string Short() const { return ShortForm(role, name); }
};

class AX {
 public:
  // How long a remembered web page counts, in seconds.
  static constexpr double kWebAreaSeconds = 3.0;

  // The system-wide element, made on first use. Any thread.
  static const AXEl& SystemWide();

  // The element under a screen point. Elements of this app's own windows
  // only with `own`. Without `own`, a process seen for the first time is
  // prepared (Integrations::Prepare) and, when that changed something,
  // hit-tested once more. Only on the picker's accessibility queue.
  static std::optional<AXEl> ElementAt(platform::Point point, bool own);

  // Whether the element at `point` lies in a web page of a Chromium-family
  // browser that the browser extension handles: never while no browser is
  // connected to the hub. A page found this way is remembered for
  // kWebAreaSeconds. Accessibility queue; takes the web-area lock.
  static bool BelongsToExtension(const AXEl& element, platform::Point point);

  // Whether `point` lies in a page of the frontmost application that was
  // remembered less than kWebAreaSeconds ago, while a browser is
  // connected. Reads no accessibility: safe on the event-tap thread.
  static bool InExtensionArea(platform::Point point);

  // Whether the browser extension can work on a page at `url`.
  static bool Injectable(const std::optional<std::string>& url);

  // The frame of the simulated device screen holding an element of the
  // iOS Simulator: the outermost ancestor below its window (at most 30 up),
  // else the element's own frame.
  static std::optional<platform::Rect> SimulatorScreen(const AXEl& element);

  // The app-pick data of a picked element: what the hub receives of a
  // desktop pick. Never fails; what does not read is left out.
  // Accessibility queue.
  static js::Object PickData(const AXEl& element);

 private:
  // REQUIRES: the web-area lock held.
  static void Remember(pid_t pid, const platform::Rect& frame);
  static bool RememberedAt(pid_t pid, platform::Point point);
};

}  // namespace kst::mac
