// Updating the app itself through the update framework: configuring it,
// logging each step, and installing a downloaded update only once the app
// is idle (or when it quits), never in the middle of the user's work.
// Developer builds update only when KESTRINE_UPDATE_FEED names a feed.
//
// Main thread only: the framework calls its delegate there, and the retry
// timer runs on the main queue.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mac/app/pages/host_page.h"
#include "mac/app/shell/idle.h"
#include "mac/platform/updates.h"

namespace kst::mac {

class Updater : public platform::UpdateDelegate {
 public:
  // What the updater works with. The app's own instance takes the
  // platform's; tests give their own.
  struct Hooks {
    bool dev_build = false;                // the Info.plist's KestrineDevBuild
    std::optional<std::string> test_feed;  // see TestFeedFor
    std::function<std::unique_ptr<platform::UpdateController>(
        platform::UpdateDelegate*)>
        make_controller;
    std::function<void(std::string_view)> log;
    std::function<Idle::Verdict()> idle;  // the verdict now
    double idle_after = Idle::kDefaultAfter;
    // Runs the task on the main queue after the delay.
    std::function<void(std::chrono::milliseconds, std::function<void()>)> after;
    std::function<void()> activate;
    std::function<void(const std::string& message,
                       const std::string& informative)>
        alert;
    std::string framework_name;
  };

  // Where the drawer's action goes; the app wires it once the drawer is up.
  // Left empty, the action is not registered.
  struct Drawer {
    std::function<void(const std::string& name, HostPage::Action action)>
        register_action;
    // Hides the drawer without giving focus back to the previous app.
    std::function<void()> hide;
  };

  // The app's own, made on first use.
  static Updater& Shared();

  explicit Updater(Hooks hooks);
  ~Updater() override;
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  void SetDrawer(Drawer drawer);

  // Once, at launch: registers the drawer's "check_updates" action, then
  // (unless this is a developer build without a test feed) starts the
  // framework and logs how it is set up; with a test feed it checks at
  // once.
  void Start();
  // The user's check (the status menu, the drawer): the framework's own
  // windows, or an alert saying why there are no updates.
  void Check();

  // Whether an update waits to be installed.
  bool waiting() const { return install_.has_value(); }

  // KESTRINE_UPDATE_FEED's value (any text, also empty) in a developer
  // build; none otherwise.
  static std::optional<std::string> TestFeedFor(bool dev_build,
                                                std::optional<std::string> env);
  // How often a waiting update asks whether the app is idle:
  // after / 4, between 1 s and 15 s.
  static std::chrono::milliseconds RetryInterval(double idle_after);
  // A waiting reason up to its first digit: what tells one reason from
  // another when only its seconds count up.
  static std::string WaitKey(std::string_view why);

  // The framework's delegate.
  std::optional<std::string> FeedURLString() override;
  void FoundValidUpdate(const platform::AppUpdate& update) override;
  void DownloadedUpdate(const platform::AppUpdate& update) override;
  bool WillInstallOnQuit(const platform::AppUpdate& update,
                         std::function<void()> install_now) override;
  void Aborted(const platform::UpdateError& error) override;
  void WillShowUpdate(const platform::AppUpdate& update,
                      bool user_initiated) override;
  bool SupportsGentleReminders() override { return true; }

 private:
  struct Install {
    std::function<void()> now;
    std::string version;
  };
  void InstallIfIdle();
  void Tick(uint64_t timer);

  Hooks hooks_;
  Drawer drawer_;
  std::unique_ptr<platform::UpdateController> controller_;
  std::optional<Install> install_;
  uint64_t idle_timer_ = 0;  // number of the running retry timer; 0: none
  uint64_t timers_ = 0;      // numbers handed out so far
  std::string waiting_why_;
  std::shared_ptr<Updater*> self_;  // held weakly by later work
};

}  // namespace kst::mac
