// The application: its delegate, which hears when launching finished and
// is asked before the app quits or when the user opens it again while it
// runs; its main menu; and quitting. (Its activation policy is with the
// windows, in titled_window.h.) Main thread only.
#pragma once

#include <sys/types.h>

#include <optional>
#include <vector>

#include "mac/platform/menu.h"

namespace kst::mac::platform {

class AppDelegate {
 public:
  virtual ~AppDelegate() = default;
  // Once, when the run loop starts.
  virtual void DidFinishLaunching() = 0;
  // Before the app quits; true quits now.
  virtual bool ShouldTerminate() = 0;
  // The user opened the app again while it runs; false: the system does
  // nothing further.
  virtual bool ShouldHandleReopen(bool has_visible_windows) = 0;
};

// The application's main menu; items without a target, so their actions
// go to the first responder.
void SetMainMenu(std::vector<MenuItem> menu);

// The process that sent the Apple event being handled (a quit asked for by
// another application); none when no event is being handled or it names no
// sender.
std::optional<pid_t> CurrentAppleEventSender();

// Makes `delegate` the application's delegate and runs the application
// until it quits; `delegate` must outlive the process.
[[noreturn]] void RunApplication(AppDelegate& delegate);

// Quits the application as the user's Quit does: asks the delegate first.
void Terminate();

}  // namespace kst::mac::platform
