// The setup ("Get started") window's pointer test: whether a screen point
// lies over the visible part of the setup window, so that a pick or a
// narration made there is a practice run on the setup page.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "js/value.h"
#include "mac/app/picking/ax.h"
#include "mac/platform/geometry.h"
#include "mac/platform/window_list.h"

namespace kst::mac {

class SetupTarget {
 public:
  // One usable entry of the window list.
  struct Win {
    int64_t number = 0;
    pid_t pid = 0;
    int64_t layer = 0;
    double alpha = 1.0;
    platform::Rect bounds;  // top-left global coordinates
    std::string owner;
  };

  // The setup window as it reports itself: its window number and its
  // AppKit frame (bottom-left global coordinates).
  struct Window {
    int64_t number = 0;
    platform::Rect frame;
  };

  // The recorded setup window: its number and its frame in top-left
  // global coordinates.
  struct Current {
    int64_t number = 0;
    platform::Rect frame;
  };

  // Records the setup window (on opening, moving, resizing and changing
  // screen); no window, or one not yet on screen (number below 1), clears
  // the record. Main thread.
  static void Track(std::optional<Window> window);
  // Clears the record: the setup window closed. Any thread.
  static void Forget();
  // The record. Any thread.
  static std::optional<Current> Recorded();

  // Whether `point` (top-left global coordinates, an event's location) is
  // over the visible setup window. Answers from the recorded frame first
  // and asks for the window list only for points inside it. Any thread.
  static bool Contains(platform::Point point);
  // Contains for where the pointer is now. Any thread.
  static bool ContainsPointer();

  // The rule behind Contains, on a window list front to back: the first
  // window under the point decides, except the app's own click-through
  // overlay panels, the Dock's full-screen window and invisible windows,
  // which are looked through. False when `setup` is none. Pure.
  static bool Decide(platform::Point point, const std::vector<Win>& windows,
                     std::optional<int64_t> setup, pid_t me);

  // The usable window of a list entry: none without a number, an owner
  // process or bounds; a missing layer, alpha or owner reads 0, 1 and "".
  static std::optional<Win> Usable(const platform::WindowEntry& entry);

  // The levels of the app's overlay panels and of the Dock, read once.
  static int64_t OverlayLayer();
  static int64_t DockLayer();

  // What a pick on the setup page picked, for the page: its role and tag,
  // short form, name (120 characters) and non-empty AXValue (200), and,
  // while the setup window is recorded, the element's rectangle and the
  // click point relative to the window's top-left corner, in whole points
  // truncated toward zero (a coordinate that is not finite reads 0). Any
  // thread.
  static js::Object Summary(const AXEl& element, platform::Rect rect,
                            platform::Point point);

  // The --self-check-setup-target mode: checks Decide against its built-in
  // cases, prints one JSON line per case and a last {"ok"...} line, and
  // ends the process with 0 when all passed, else 1.
  [[noreturn]] static void SelfCheck();
  // The lines of SelfCheck handed to `print`; the number of failed cases.
  static int CheckRules(const std::function<void(const js::Value&)>& print);
};

}  // namespace kst::mac
