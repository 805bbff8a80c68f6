// Kestrine's application delegate. When launching finishes it brings every
// service up in one fixed order, keeps retrying the event tap every second
// until Accessibility is granted, follows the hub link's changes, and
// answers the two ways the user or the system can quit or re-open the
// running app. It also owns the status item and its menu (app_menu.cc).
//
// Main thread only: the delegate calls, the timer ticks, the delayed setup
// window, the status item's clicks and the menu's actions.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "js/value.h"
#include "mac/app/picking/hotkeys.h"
#include "mac/app/shell/session.h"
#include "mac/platform/application.h"
#include "mac/platform/audio.h"
#include "mac/platform/status_item.h"

namespace kst::mac {

class App : public platform::AppDelegate {
 public:
  struct Tapping {
    bool tap = false;
    Hotkeys keys;
  };

  // Everything the app reaches: the shared App takes the platform and the
  // app's services, a test its own recorders.
  struct Hooks {
    // The status item (platform/status_item.h) and the main menu.
    std::function<void()> make_item;
    std::function<bool(const std::string& svg, const std::string& description)>
        set_image;
    std::function<void(const std::string& symbol,
                       const std::string& description)>
        set_symbol;
    std::function<void(
        std::function<void(std::optional<platform::StatusClick>)>)>
        set_action;
    std::function<void(std::function<std::vector<platform::MenuItem>()> build,
                       std::function<void(const platform::MenuItem&)> act)>
        set_menu;
    std::function<void(std::vector<platform::MenuItem>)> set_main_menu;
    std::function<bool()> has_button;
    std::function<void(bool)> set_disabled;
    std::function<void()> pop_up_menu;
    // The mark's SVG (MarkSvg of the bundle's resources); none without it.
    std::function<std::optional<std::string>()> mark_svg;

    // The services start-up brings up, in its order.
    std::function<void()> overlay_start;
    std::function<void(std::function<void()>)> set_hub_change;
    std::function<void()> register_cli;
    std::function<void()> agent_watch_start;
    std::function<void()> hub_connect;
    std::function<bool()> drawer_has_panel;
    std::function<void()> drawer_build;
    std::function<void()> updater_start;
    std::function<bool()> setup_due;
    std::function<bool()> picker_start;  // true: the event tap runs
    std::function<void()> capture_ask;
    std::function<void()> capture_warm_up;
    std::function<void()> recorder_prepare;

    // Permissions: accessibility (and the system's prompt for it), screen
    // recording, the microphone.
    std::function<bool()> trusted;
    std::function<void()> prompt_accessibility;
    std::function<bool()> screen_recording;
    std::function<platform::AudioAuth()> mic;

    // The hub link's state.
    std::function<bool()> hub_connected;
    std::function<std::vector<Session>()> hub_sessions;
    std::function<int64_t()> hub_browsers;

    // Whether the picker's event tap runs, and its chords, read together
    // under the picker's lock.
    std::function<Tapping()> picker_state;

    // Onboarding and the setup window.
    std::function<void(const std::string& key)> setup_mark;
    // The onboarding mark (a dictionary of booleans; any other shape reads
    // as no marks).
    std::function<bool(const std::string& key)> setup_marked;
    std::function<void()> setup_show;
    std::function<bool()> setup_visible;
    std::function<bool()> setup_resume_pending;  // Setup::ResumeAt() holds one
    std::function<void(const std::string&, const std::vector<std::string>&)>
        spawn;
    std::function<void(double seconds)> open_again;
    std::function<void()> grant_accessibility;
    std::function<void()> grant_mic;

    // The drawer.
    std::function<void(const js::Object&)> drawer_emit;
    std::function<void(const js::Object&)> drawer_show;
    std::function<void()> drawer_toggle;

    // The rest of the menu's state and actions.
    std::function<void()> used;  // a use of the app (Idle)
    // The stored routes, bundle identifier to session id.
    std::function<std::map<std::string, std::string>()> routes;
    std::function<std::optional<std::string>(const std::string& bundle_id)>
        app_name;
    std::function<void(const std::string& bundle_id)> routes_forget;
    std::function<void(const std::string& url)> open_url;
    std::function<void()> updater_check;
    std::function<void()> terminate;

    // Quitting: who sent the quit, and the bundle identifier of a running
    // application.
    std::function<std::optional<pid_t>()> quit_sender;
    std::function<std::optional<std::string>(pid_t)> bundle_of;

    std::function<void(std::string_view)> log;
    // Runs the task on the main queue once the delay has passed.
    std::function<void(std::chrono::milliseconds, std::function<void()>)> after;
  };

  // The app's one, made on first use with the app's services.
  static App& Shared();

  explicit App(Hooks hooks);
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The start-up, in its fixed order.
  void DidFinishLaunching() override;
  // Always quits now; a quit that System Settings sent (after the user
  // changed a permission) brings the app back 1.5 s later.
  bool ShouldTerminate() override;
  // Shows the setup window unless setup is done or hidden; always false.
  bool ShouldHandleReopen(bool has_visible_windows) override;

  // One tick of the permission retry.
  void PermissionTick();
  // Whether the permission retry runs.
  bool retrying() const { return permission_timer_ != 0; }
  // The hub-change reaction.
  void HubChanged();

  // The status item and its menu.

  // Greys the icon out unless the hub link is up and the event tap runs.
  void UpdateIcon();
  // A click on the status button: the menu for a right click or one with
  // Option or Control held, else the drawer.
  void StatusClick(std::optional<platform::StatusClick> click);
  // The status menu, rebuilt from live state as it opens.
  std::vector<platform::MenuItem> MenuNeedsUpdate();
  // The chosen menu item's action.
  void Act(const platform::MenuItem& item);
  void OpenModule();
  void OpenSetup();
  void GrantAX();
  void GrantCapture();
  void GrantMic();
  // Forgets the route of the item's represented bundle identifier; an item
  // without one does nothing.
  void Forget(const platform::MenuItem& item);
  void CheckForUpdates();
  void Quit();

  // The main menu: Edit, with undo, redo and the clipboard's commands.
  static std::vector<platform::MenuItem> EditMenu();

 private:
  void Tick(uint64_t timer);

  Hooks hooks_;
  uint64_t permission_timer_ = 0;  // the running retry's number; 0: none
  uint64_t timers_ = 0;            // numbers handed out so far
  // Held weakly by everything that calls back later.
  std::shared_ptr<App*> self_;
};

}  // namespace kst::mac
