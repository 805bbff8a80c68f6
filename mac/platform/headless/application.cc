// The application without a window server. The driver's {"type":
// "reopen", "visibleWindows"?: bool} opens the app again while it runs;
// {"type": "terminate", "sender"?: process id} quits it as an Apple event
// from that process would (System Settings quits an app this way after a
// permission changed). The probe "application" answers {"mainMenu":
// [...]}.
#include "mac/platform/application.h"

#include <mutex>

#include "js/value.h"
#include "mac/platform/dispatch.h"
#include "mac/platform/headless/driver.h"
#include "mac/platform/headless/windows/menus.h"
#include "mac/platform/probes.h"
#include "mac/platform/system.h"

namespace kst::mac::platform {
namespace {

struct AppState {
  AppDelegate* delegate = nullptr;
  std::vector<MenuItem> main_menu;
  std::optional<pid_t> sender;  // of the event being handled
};

AppState& CurrentApp() {
  static auto* state = new AppState;  // main thread only
  return *state;
}

void ListenForAppEvents() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto& driver = headless::Driver::Shared();
    driver.On("reopen", [](const js::Object& event) {
      if (AppDelegate* d = CurrentApp().delegate) {
        d->ShouldHandleReopen(event.Get("visibleWindows").AsBool());
      }
    });
    driver.On("terminate", [](const js::Object& event) {
      const js::Value& sender = event.Get("sender");
      CurrentApp().sender =
          sender.IsNumber()
              ? std::optional<pid_t>(static_cast<pid_t>(sender.AsNumber()))
              : std::nullopt;
      Terminate();
      CurrentApp().sender.reset();
    });
    AddProbe("application", [](const js::Object&) {
      return js::NewObject("mainMenu",
                           headless::MenuJson(CurrentApp().main_menu));
    });
  });
}

}  // namespace

void SetMainMenu(std::vector<MenuItem> menu) {
  ListenForAppEvents();
  CurrentApp().main_menu = std::move(menu);
}

std::optional<pid_t> CurrentAppleEventSender() { return CurrentApp().sender; }

void RunApplication(AppDelegate& delegate) {
  ListenForAppEvents();
  CurrentApp().delegate = &delegate;
  OnMain([&delegate] { delegate.DidFinishLaunching(); });
  ServeMainQueue();
}

void Terminate() {
  AppDelegate* d = CurrentApp().delegate;
  if (d == nullptr || d->ShouldTerminate()) Exit(0);
}

}  // namespace kst::mac::platform
