// The update framework the app links: it finds, downloads and installs new
// versions of the app from an update feed and brings its own windows. The
// app configures it through a delegate and decides when a downloaded
// update installs. Main thread only; every delegate call comes on the main
// thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kst::mac::platform {

struct AppUpdate {
  std::string display_version;  // for people: "1.4"
  std::string version;          // the build's own: "1.4.0"
};

struct UpdateError {
  std::string domain;
  int64_t code = 0;
  std::string description;  // localized, for people
};

// The framework's own error domain, and its code for a check that found
// nothing newer.
inline constexpr char kUpdateErrorDomain[] = "KestrineUpdates";
inline constexpr int64_t kNoUpdateFound = 1001;

// What the framework asks and tells the app.
class UpdateDelegate {
 public:
  virtual ~UpdateDelegate() = default;
  // The feed to use instead of the bundle's; none: the bundle's.
  virtual std::optional<std::string> FeedURLString() = 0;
  virtual void FoundValidUpdate(const AppUpdate& update) = 0;
  virtual void DownloadedUpdate(const AppUpdate& update) = 0;
  // The update will install when the app quits; `install_now` installs it
  // at once (and relaunches the app). True: the app takes charge.
  virtual bool WillInstallOnQuit(const AppUpdate& update,
                                 std::function<void()> install_now) = 0;
  virtual void Aborted(const UpdateError& error) = 0;
  // The framework's windows are about to show `update`.
  virtual void WillShowUpdate(const AppUpdate& update, bool user_initiated) = 0;
  // Whether scheduled checks may announce updates gently.
  virtual bool SupportsGentleReminders() = 0;
};

// The framework's standard controller with its updater.
class UpdateController {
 public:
  virtual ~UpdateController() = default;
  // Starts the updater; the error's description when it cannot start.
  virtual std::optional<std::string> Start() = 0;
  // The feed in use (the delegate's or the bundle's); none when there is
  // none.
  virtual std::optional<std::string> FeedURL() = 0;
  virtual bool ChecksAutomatically() = 0;
  virtual bool DownloadsAutomatically() = 0;
  // A quiet check, as a scheduled one.
  virtual void CheckInBackground() = 0;
  // The user's check, with the framework's progress and result windows.
  virtual void CheckForUpdates() = 0;
};

// The framework's own name, for log lines.
std::string UpdateFrameworkName();

// Makes the standard controller, not started. `delegate` must outlive it.
std::unique_ptr<UpdateController> MakeUpdateController(
    UpdateDelegate* delegate);

// Brings the app's windows to the front, ahead of other apps.
void ActivateApp();

// A modal alert with an OK button; returns when it is dismissed.
void ShowAlert(const std::string& message, const std::string& informative);

}  // namespace kst::mac::platform
