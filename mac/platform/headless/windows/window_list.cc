#include "mac/platform/window_list.h"

#include "mac/platform/headless/windows/own_windows.h"
#include "mac/platform/headless/world.h"

namespace kst::mac::platform {

// The app's own windows lie in front of the world's: they are the ones
// the user just opened.
std::optional<std::vector<WindowEntry>> OnScreenWindows() {
  std::vector<WindowEntry> windows = headless::OwnWindows();
  const auto world = headless::CurrentWorld();
  windows.insert(windows.end(), world->windows.begin(), world->windows.end());
  return windows;
}

// The values the Mac's window server gives for these levels.
int64_t ScreenSaverWindowLevel() { return 1000; }
int64_t DockWindowLevel() { return 20; }

}  // namespace kst::mac::platform
