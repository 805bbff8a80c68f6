#include "mac/platform/window_list.h"

#include "mac/platform/headless/world.h"

namespace kst::mac::platform {

std::optional<std::vector<WindowEntry>> OnScreenWindows() {
  return headless::CurrentWorld()->windows;
}

// The values the Mac's window server gives for these levels.
int64_t ScreenSaverWindowLevel() { return 1000; }
int64_t DockWindowLevel() { return 20; }

}  // namespace kst::mac::platform
