// Onboarding: which first-run milestones were reached (the user default
// "setup"), whether the setup window is due, the dot on the menu-bar icon
// while setup is unfinished, the snapshot of permissions, browsers,
// agents and sessions the setup page asks for, the permission steps, the
// relaunch and the one-time tip under the menu-bar icon.
//
// Main thread, except Count and the process listing, which run on a
// background thread and read nothing shared.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "js/value.h"
#include "mac/app/shell/session.h"
#include "mac/platform/audio.h"
#include "mac/platform/window_list.h"

namespace kst::mac {

class Setup {
 public:
  using Clock = std::chrono::steady_clock;

  // What onboarding works with; the app's unless a test put its own.
  struct Deps {
    std::function<bool()> accessibility;  // the process is trusted
    std::function<bool()> screen;         // screen recording allowed
    std::function<platform::AudioAuth()> mic;
    std::function<void(std::function<void(bool)>)> ask_mic;  // answers on main
    std::function<void()> prepare_mic;
    std::function<void()> prompt_accessibility;  // the system's own prompt
    std::function<void(const std::string&)> open_url;
    // The hub link's sessions and connected browsers.
    std::function<std::vector<Session>()> sessions;
    std::function<int64_t()> browsers;
    // Whether an application with the bundle identifier is installed.
    std::function<bool(const std::string&)> installed;
    // Every process's command line, one a line (blocks; background).
    std::function<std::string()> listing;
    // Whether another application shows a named window on screen
    // (AnotherNamedWindow over the window list).
    std::function<bool()> named_window;
    std::function<void(const std::string&, const std::vector<std::string>&)>
        start;  // a child process, not waited for
    // Shows or removes the dot on the menu-bar icon; false when there is
    // no status item to show it on.
    std::function<bool(bool show)> dot;
    // Shows the tip under the menu-bar icon (platform::ShowStatusTip).
    std::function<void(const std::string& title, const std::string& text,
                       std::chrono::milliseconds close_after)>
        tip;
    std::function<std::pair<std::string, std::string>()>
        chords;  // pick, narrate
    std::function<std::string()> bundle_path;
    std::function<pid_t()> pid;  // this process's
    std::function<Clock::time_point()> now;
    std::function<void(std::function<void()>)> in_background;
    std::function<void(std::function<void()>)> on_main;
    std::function<void(std::string_view)> log;
  };
  static Deps& deps();

  // The browser extension's page in the Chrome Web Store, which the setup
  // step "chrome" opens: a setting of the build.
  static std::string_view ChromeStore();

  // The agents whose processes are counted, by program name.
  static const std::map<std::string, std::set<std::string>>& AgentCommands();

  // The screen to come back to after a relaunch: read from the default
  // "setup_resume" (and removed) on first use. Absent once the setup
  // window closed.
  static std::optional<int64_t>& ResumeAt();

  static bool Marked(const std::string& key);
  // Sets a milestone; logs and recomputes the dot only on a change.
  static void Mark(const std::string& key, bool value);
  static bool Due();
  // Whether the dot should show.
  static bool DotShows();
  static void Badge();

  // The state object for the setup page; `done` runs on the main thread,
  // at once when the process count is fresh (under 3 s old).
  static void State(std::function<void(js::Object)> done);
  // The running agents in a process listing.
  static std::map<std::string, int> Count(std::string_view listing);
  // Whether the window list shows a window of another application (a
  // process other than `self`, not one of the system's own) with a name:
  // names are given only once Screen Recording is on.
  static bool AnotherNamedWindow(
      const std::vector<platform::WindowEntry>& windows, pid_t self);

  static void GrantAccessibility();
  static void GrantMic(std::function<void()> done);
  // Starts a program without waiting; a failure is ignored.
  static void Spawn(const std::string& path,
                    const std::vector<std::string>& args);
  // Reopens the app `seconds` after this process (deps().pid) has ended,
  // or after 10 s more when it runs on: opened while it quits, the app
  // would not come back.
  static void OpenAgain(double seconds);
  static void ShowTip();

  // Forgets what this process remembered (tests).
  static void Reset();
};

}  // namespace kst::mac
