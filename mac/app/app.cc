#include "mac/app/app.h"

#include <utility>

namespace kst::mac {
namespace {

using std::chrono::milliseconds;

constexpr char kPkill[] = "/usr/bin/pkill";
// The system's "would like to control this computer" warning, which stays
// on screen after the user granted Accessibility in System Settings.
constexpr char kAuthWarning[] = "universalAccessAuthWarn";

}  // namespace

App::App(Hooks hooks)
    : hooks_(std::move(hooks)), self_(std::make_shared<App*>(this)) {}

void App::DidFinishLaunching() {
  Hooks& h = hooks_;
  // The status item, its icon and its click, the menu, the main menu.
  h.make_item();
  const std::optional<std::string> mark = h.mark_svg();
  if (!mark || !h.set_image(*mark, "Kestrine")) {
    h.set_symbol("viewfinder", "Kestrine");
  }
  std::weak_ptr<App*> weak = self_;
  h.set_action([weak](std::optional<platform::StatusClick> click) {
    if (auto self = weak.lock()) (*self)->StatusClick(click);
  });
  h.set_menu(
      [weak] {
        auto self = weak.lock();
        return self ? (*self)->MenuNeedsUpdate()
                    : std::vector<platform::MenuItem>{};
      },
      [weak](const platform::MenuItem& item) {
        if (auto self = weak.lock()) (*self)->Act(item);
      });
  h.set_main_menu(EditMenu());

  h.overlay_start();
  // Installed before the link connects, so its first change is seen.
  h.set_hub_change([weak] {
    if (auto self = weak.lock()) (*self)->HubChanged();
  });
  h.register_cli();
  h.agent_watch_start();
  h.hub_connect();
  if (!h.drawer_has_panel()) h.drawer_build();
  h.updater_start();

  h.log(std::string("launched, accessibility ") +
        (h.trusted() ? "granted" : "not granted") + ", screen recording " +
        (h.screen_recording() ? "granted" : "not granted"));
  const bool due = h.setup_due();
  const bool started = h.picker_start();
  if (!started) {
    // While setup is due its window leads the user to the permission; the
    // system's own prompt would only stand in its way.
    if (!due) h.prompt_accessibility();
    permission_timer_ = ++timers_;
    const uint64_t timer = permission_timer_;
    h.after(milliseconds(1000), [weak, timer] {
      if (auto self = weak.lock()) (*self)->Tick(timer);
    });
  }
  // Each asks the screen-capture preflight afresh.
  if (!h.screen_recording() && !due) h.capture_ask();
  if (h.screen_recording() && due) {
    h.spawn(kPkill, {"-f", kAuthWarning});
    h.capture_warm_up();
  }
  if (h.mic() == platform::AudioAuth::kAuthorized) h.recorder_prepare();
  UpdateIcon();
  if (due) {
    h.after(milliseconds(500), [weak] {
      if (auto self = weak.lock()) (*self)->hooks_.setup_show();
    });
  }
}

void App::Tick(uint64_t timer) {
  if (timer != permission_timer_) return;  // stopped meanwhile
  PermissionTick();
  if (timer != permission_timer_) return;
  std::weak_ptr<App*> weak = self_;
  hooks_.after(milliseconds(1000), [weak, timer] {
    if (auto self = weak.lock()) (*self)->Tick(timer);
  });
}

void App::PermissionTick() {
  if (!hooks_.picker_start()) return;  // the next tick tries again
  permission_timer_ = 0;
  UpdateIcon();
  if (hooks_.setup_visible()) hooks_.setup_show();
  hooks_.spawn(kPkill, {"-f", kAuthWarning});
}

void App::HubChanged() {
  UpdateIcon();
  if (!hooks_.hub_sessions().empty()) hooks_.setup_mark("agent");
  const int64_t browsers = hooks_.hub_browsers();
  if (browsers > 0) hooks_.setup_mark("chrome");
  hooks_.drawer_emit(js::NewObject("type", "hub", "connected",
                                   hooks_.hub_connected(), "browsers",
                                   static_cast<double>(browsers)));
}

bool App::ShouldTerminate() {
  const std::optional<pid_t> sender = hooks_.quit_sender();
  if (sender &&
      hooks_.bundle_of(*sender).value_or("") == "com.apple.systempreferences") {
    // System Settings quits an app after the user changed its Screen
    // Recording permission; the app comes back so setup can go on.
    hooks_.log("quit by System Settings, opening again");
    hooks_.open_again(1.5);
  }
  return true;
}

bool App::ShouldHandleReopen(bool /*has_visible_windows*/) {
  if (hooks_.setup_visible() || hooks_.setup_resume_pending()) {
    hooks_.setup_show();
    return false;
  }
  // Setup finished or dismissed, or nothing left to do: nothing to show.
  if (hooks_.setup_marked("hidden")) return false;
  if (hooks_.trusted() && hooks_.screen_recording() &&
      hooks_.setup_marked("pick")) {
    return false;
  }
  hooks_.setup_show();
  return false;
}

}  // namespace kst::mac
