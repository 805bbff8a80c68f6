// The accessibility API: elements of every process's interface, their
// attributes, and hit-testing the screen.
//
// Every call is one synchronous request to the process that owns the
// element and blocks the calling thread until it answers or the messaging
// time-out passes; a failure (no permission, an element that went away, a
// process that does not answer) reads as a missing value. Any thread.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mac/platform/geometry.h"

namespace kst::mac::platform {

// What an implementation keeps for one element.
class AXObject {
 public:
  virtual ~AXObject() = default;
};

// A reference to one element, held as long as any copy lives; copies share
// it. Never null when a function hands one out.
using AXRef = std::shared_ptr<const AXObject>;

// Whether two references name the same element.
bool AXEqual(const AXRef& a, const AXRef& b);

// One attribute's value as the owning process hands it over.
struct AXValue {
  enum class Type {
    kError,  // missing, unreadable, or the request failed
    kText,
    kUrl,  // `text` holds the absolute address
    kNumber,
    kBoolean,
    kPoint,  // a position value
    kSize,   // a size value
    kElement,
    kArray,
    kOther,  // a value of a type the app does not read
  };
  Type type = Type::kError;
  std::string text;
  double number = 0;
  bool boolean = false;
  Point point;
  Size size;
  AXRef element;
  std::vector<AXValue> items;
};

// The element that stands for the whole system, the start of hit-tests.
AXRef AXSystemWide();

// The element of the application `pid` (whether or not it runs).
AXRef AXApplication(pid_t pid);

// The deepest element at a screen point (top-left global coordinates,
// passed as 32-bit floats as the API takes them), asked of `system_wide`;
// none when nothing answers.
std::optional<AXRef> AXElementAtPosition(const AXRef& system_wide, float x,
                                         float y);

// The process that owns the element; none when it cannot be read.
std::optional<pid_t> AXPid(const AXRef& element);

// The attribute `name` of the element.
AXValue AXAttribute(const AXRef& element, std::string_view name);

// The attributes `names` in one request, a value (or an error value) per
// name in their order; none when the request as a whole fails.
std::optional<std::vector<AXValue>> AXAttributes(
    const AXRef& element, const std::vector<std::string>& names);

// Sets the attribute `name` of the element to a boolean; whether the
// owning process accepted it.
bool AXSetBool(const AXRef& element, std::string_view name, bool value);

// Bounds every later request to the element, and for the system-wide
// element every request of the process, to `seconds`.
void AXSetMessagingTimeout(const AXRef& element, float seconds);

// Whether the user lets this process use accessibility, without asking.
bool AXProcessTrusted();

// The same question, asking the system to show its prompt that leads the
// user to the permission when it is not granted.
bool AXProcessTrustedWithPrompt();

}  // namespace kst::mac::platform
