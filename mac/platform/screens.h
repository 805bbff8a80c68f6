// The displays.
#pragma once

#include <vector>

#include "mac/platform/geometry.h"

namespace kst::mac::platform {

struct Screen {
  // AppKit's frame: global coordinates with the origin at the bottom left
  // of the main display, y growing upwards.
  Rect frame;
  // The part of the frame that windows may use (without the menu bar and
  // the Dock), in the same coordinates.
  Rect visible;
  // Pixels per point (the backing scale factor).
  double scale = 1;
};

// The displays, the main one (holding the menu bar) first; empty when
// there is none. Main thread.
std::vector<Screen> Screens();

}  // namespace kst::mac::platform
