// The folders of the Chromium-family browsers a native-messaging host can
// be registered with. Each browser looks for hosts in the
// NativeMessagingHosts folder inside its own; where those folders lie is
// the platform's business (browsers_mac.cc, browsers_linux.cc).
#pragma once

#include <string>
#include <vector>

namespace kst::install {

// Every browser folder this platform knows, Google Chrome's first (the one
// that always gets a manifest), from the user's home as it is now.
std::vector<std::string> BrowserDirs();

}  // namespace kst::install
