// The app's own titled windows as the window list shows them.
#pragma once

#include <vector>

#include "mac/platform/window_list.h"

namespace kst::mac::headless {

// The app's titled windows on screen, front to back. Any thread.
std::vector<platform::WindowEntry> OwnWindows();

}  // namespace kst::mac::headless
