// The folders of the Chromium-family browsers a native-messaging host can
// be registered with. Each browser looks for hosts in the
// NativeMessagingHosts folder inside its own; where those folders lie, and
// how an installed browser is recognised before it has made its folder,
// is the platform's business (browsers_mac.cc, browsers_linux.cc).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace kst::install {

// Every browser folder this platform knows, Google Chrome's first (the one
// that always gets a manifest), from the user's home as it is now.
std::vector<std::string> BrowserDirs();

// Whether the browser of `BrowserDirs()[index]` is installed, whether or
// not it has made its folder yet (it does at its first start): one of its
// programs is found along the PATH. False where the platform knows no
// program for it. Reads the file system.
bool BrowserInstalled(size_t index);

}  // namespace kst::install
