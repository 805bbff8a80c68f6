// The system-wide event tap: every keyboard and mouse event of the
// session passes through its callback before it reaches its target, and
// the callback lets it through or swallows it. Creating one needs the
// Accessibility permission.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "mac/platform/geometry.h"

namespace kst::mac::platform {

enum class InputType {
  kFlagsChanged,
  kMouseMoved,
  kLeftMouseDown,
  kLeftMouseUp,
  kLeftMouseDragged,
  kKeyDown,
  kScrollWheel,
  // The system turned the tap off: its callback took too long, or the
  // user's input did.
  kTapDisabledByTimeout,
  kTapDisabledByUserInput,
  kOther,
};

struct InputEvent {
  InputType type = InputType::kOther;
  Point location;        // top-left global coordinates
  uint64_t flags = 0;    // the modifier flags held (CGEventFlags)
  int64_t key_code = 0;  // key events only
};

// Returns true to let the event through, false to swallow it. Runs on the
// tap's own thread, one event at a time; it must return quickly or the
// system turns the tap off.
using TapCallback = std::function<bool(const InputEvent&)>;

class EventTap {
 public:
  virtual ~EventTap() = default;
  // Starts delivering events on a thread of the tap's own ("kestrine.tap"),
  // for the life of the process. Once.
  virtual void Run() = 0;
  // Turns the tap back on after the system turned it off. Any thread.
  virtual void Enable() = 0;
};

// A tap at the session level, at the head, as an active filter for
// flags changes, mouse moves, left presses, releases and drags, key
// presses and scrolls; none when the system refuses one. Asks nothing of
// the user: see AXProcessTrusted (accessibility.h) first.
std::shared_ptr<EventTap> CreateEventTap(TapCallback callback);

}  // namespace kst::mac::platform
