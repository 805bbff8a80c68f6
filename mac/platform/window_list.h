// The system's list of windows on screen, of every process, front to back,
// as the window server reports it. Any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mac/platform/geometry.h"

namespace kst::mac::platform {

// One entry of the list. Each member is none when the window server left
// its key out or gave it a value of another type; readers decide what a
// missing member means.
struct WindowEntry {
  std::optional<int64_t> number;
  std::optional<pid_t> pid;  // the owning process
  std::optional<int64_t> layer;
  std::optional<double> alpha;
  std::optional<Rect> bounds;        // top-left global coordinates
  std::optional<std::string> owner;  // the owning process's name
  // The window's title. The window server gives other processes' window
  // titles only once Screen Recording is granted (which makes a title the
  // sign that the switch is on); this process's own always.
  std::optional<std::string> name;
};

// The windows on screen, front to back; none when the list cannot be had.
std::optional<std::vector<WindowEntry>> OnScreenWindows();

// The window levels of the screen saver (where the app's click-through
// overlay sits) and of the Dock.
int64_t ScreenSaverWindowLevel();
int64_t DockWindowLevel();

}  // namespace kst::mac::platform
