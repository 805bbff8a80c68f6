#include "mac/platform/screens.h"

#include "mac/platform/headless/world.h"

namespace kst::mac::platform {

std::vector<Screen> Screens() {
  auto world = headless::CurrentWorld();
  std::vector<Screen> screens;
  if (world->screens.empty()) return screens;
  // The world speaks in top-left coordinates; AppKit counts from the
  // bottom of the main display upwards.
  const double main_height = world->screens.front().frame.h;
  for (const headless::WorldScreen& s : world->screens) {
    const Rect& r = s.frame;
    // Headless displays have no menu bar and no Dock.
    const Rect frame{r.x, main_height - r.MaxY(), r.w, r.h};
    screens.push_back({frame, frame, s.scale});
  }
  return screens;
}

}  // namespace kst::mac::platform
