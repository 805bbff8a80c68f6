// The drawer: the app's main window, a floating panel that opens next to
// the pointer and shows the drawer page (module.html). The page hears the
// hub's pushes and the app's events through the page bridge, reaches the
// hub through it, and the app through the one action table defined here,
// which the setup window shares. The drawer also asks the user which
// session a desktop pick goes to (a local choice) and gives the keyboard
// focus back to the app that had it when it closes. Main thread only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "js/value.h"
#include "mac/app/pages/host_page.h"
#include "mac/platform/apps.h"
#include "mac/platform/geometry.h"
#include "mac/platform/key_panel.h"
#include "mac/platform/screens.h"

namespace kst::mac {

// Small icons of running applications for the drawer page.
class AppIcon {
 public:
  // The running applications that show in the Dock and have a bundle
  // identifier.
  static std::vector<platform::RunningApp> Open();
  // The app's icon at 32 × 32 pixels as a PNG data URL, drawn once per
  // bundle identifier and kept for the life of the process; none without
  // a bundle identifier or an icon.
  static std::optional<std::string> Of(const platform::RunningApp& app);
};

class ModulePanel : public HostPage {
 public:
  using Clock = std::chrono::steady_clock;
  using Choice = std::function<void(std::optional<std::string> session)>;

  static constexpr platform::Size kDefaultSize{360, 520};
  static constexpr platform::Size kMinSize{340, 360};

  // What the drawer works with besides the bridge's own. The shared one
  // takes the app's services; tests give their own.
  struct Deps {
    HostPage::Deps page;
    std::function<Clock::time_point()> now;
    std::function<void()> used;  // a use of the app (Idle)
    std::function<void(std::string_view)> log;
    // Whether the hub link is up, and its count of browsers.
    std::function<bool()> hub_up;
    std::function<int64_t()> browsers;
    std::string version;  // the bundle's short version; "" when none
    // Onboarding: whether the permissions are granted and the first pick
    // made; showing and closing the setup window, passing it an event,
    // whether it is the key window.
    std::function<bool()> setup_finished;
    std::function<void()> setup_show;
    std::function<void()> setup_close;
    std::function<void(const js::Object&)> setup_emit;
    std::function<bool()> setup_is_key;
    // Asks the agent-folder watch to check now, and whether it runs.
    std::function<void(const std::string& why)> agents_check;
    std::function<bool()> agent_watch_enabled;
    // `kst agents`: its object of agents, empty when it failed.
    std::function<void(std::function<void(js::Object)>)> agents;
    // The window, the pointer (AppKit coordinates) and the displays.
    std::function<std::unique_ptr<platform::KeyPanel>()> make_panel;
    std::function<platform::Point()> mouse;
    std::function<std::vector<platform::Screen>()> screens;
    // The page to load: module.html's path, none when there is none.
    std::function<std::optional<std::string>()> page_file;
    // The workspace.
    pid_t self = 0;
    std::function<std::optional<platform::RunningApp>()> frontmost;
    std::function<std::vector<platform::RunningApp>()> open_apps;
    std::function<std::optional<std::string>(const platform::RunningApp&)> icon;
    std::function<void()> activate_self;
    std::function<bool(pid_t)> activate;  // false: the app has ended
    std::function<bool(const std::string&)> copy;
    // Ends the app (the setup step "relaunch"), and runs a task on the
    // main queue after a delay.
    std::function<void()> terminate;
    std::function<void(std::chrono::milliseconds, std::function<void()>)> after;
    // The user defaults.
    std::function<js::Value(std::string_view)> defaults_get;
    std::function<void(std::string_view, const js::Value&)> defaults_set;
  };

  // The app's own, made on first use.
  static ModulePanel& Shared();

  explicit ModulePanel(Deps deps);

  // The app's action table; other services add theirs at start-up.
  Actions actions;

  // Opens the drawer next to the pointer with `message` (its "type" says
  // why) and hands the message to the page. A module_open before setup is
  // finished shows the setup window instead.
  void Show(const js::Object& message);
  // Hides an open drawer, or opens a hidden one unless it was hidden less
  // than 0.3 s ago (the click that hid it).
  void Toggle();
  // Hides the drawer, giving the focus back to the app that had it when
  // `refocus`. Choices still waiting are answered with no session, as a
  // dismissal in the page would be: the pick goes without one.
  void Hide(bool refocus);
  // Asks the user in the drawer which session gets a pick from the app
  // titled `title`; `done` runs once, with the session or none.
  void Choose(const std::string& title, const std::optional<std::string>& icon,
              Choice done);
  // Makes the panel and loads the page; once.
  platform::KeyPanel& Build();

  // Where the drawer opens for pointer `p` on a display whose visible
  // frame is `v` (AppKit coordinates), with the saved size or none.
  static platform::Rect Place(platform::Point p, platform::Rect v,
                              std::optional<platform::Size> size);
  // The size the user last gave the drawer, when it is at least kMinSize.
  std::optional<platform::Size> SavedSize() const;
  // NSStringFromSize and NSSizeFromString.
  static std::string SizeText(platform::Size size);
  static std::optional<platform::Size> ParseSize(std::string_view text);

  bool visible() const { return panel_ && panel_->Visible(); }
  bool choosing() const { return choosing_; }
  size_t pending_choices() const { return local_choices_.size(); }
  platform::KeyPanel* panel() { return panel_.get(); }

 private:
  void AddActions();
  void Targets(HostPage::Reply reply);
  void Route(const js::Object& payload, HostPage::Reply reply);
  void SetupStep(const js::Object& payload, HostPage::Reply reply);

  Deps deps_;
  std::unique_ptr<platform::KeyPanel> panel_;
  std::optional<platform::RunningApp> previous_;
  std::map<std::string, Choice> local_choices_;
  bool choosing_ = false;
  int64_t choice_seq_ = 0;
  std::optional<Clock::time_point> hidden_at_;  // none: never hidden
};

}  // namespace kst::mac
