// The tip bubble under the status item's button, which tells the user
// where the app lives once setup is done. Main thread only.
//
// On the Mac it is a transient popover in the dark appearance, pointing at
// the button from below: `title` and a line feed in the semibold system
// font of 13 points, white, then `text` in the regular system font of 12.5
// points, white at 0.8; one label of at most 230 points wide, 14 points
// from the sides and 12 from the top and bottom.
#pragma once

#include <chrono>
#include <string>

namespace kst::mac::platform {

// Shows the tip, closing the one on screen first, and closes it after
// `close_after` unless a later tip has taken its place. False, showing
// nothing, when there is no status button to show it under.
bool ShowStatusTip(const std::string& title, const std::string& text,
                   std::chrono::milliseconds close_after);

}  // namespace kst::mac::platform
