// The workspace: which applications are installed and running (their
// icons, which is in front), and opening an address with the application
// the system picks for it (System Settings' privacy panes, web pages). Any
// thread, unless a function says otherwise.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "mac/platform/apps.h"

namespace kst::mac::platform {

// Whether an application with the bundle identifier is installed.
bool ApplicationInstalled(const std::string& bundle_id);

// The name the file manager shows for the installed application with the
// bundle identifier (it may end in ".app"); none when there is none.
std::optional<std::string> ApplicationDisplayName(const std::string& bundle_id);

// Opens `url`; a failure is not reported.
void OpenURL(const std::string& url);

// The running applications that show in the Dock (regular activation
// policy) and have a bundle identifier, in the workspace's order.
std::vector<RunningApp> RegularApplications();

// The application's icon drawn at `pixels` × `pixels` as PNG bytes; none
// when it has no icon or it cannot be drawn. Main thread.
std::optional<std::string> AppIconPng(const RunningApp& app, int pixels);

// Brings this app to the front, ignoring other apps. Main thread.
void ActivateSelf();
// Brings the application forward; false when it has ended. Main thread.
bool ActivateApplication(pid_t pid);
// Whether the application has ended.
bool Terminated(pid_t pid);

}  // namespace kst::mac::platform
