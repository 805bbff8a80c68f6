// The workspace: which applications are installed, and opening an address
// with the application the system picks for it (System Settings' privacy
// panes, web pages). Any thread.
#pragma once

#include <string>

namespace kst::mac::platform {

// Whether an application with the bundle identifier is installed.
bool ApplicationInstalled(const std::string& bundle_id);

// Opens `url`; a failure is not reported.
void OpenURL(const std::string& url);

}  // namespace kst::mac::platform
