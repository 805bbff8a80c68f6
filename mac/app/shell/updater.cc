#include "mac/app/shell/updater.h"

#include <algorithm>
#include <cmath>

#include "base/env.h"
#include "mac/app/shell/log.h"
#include "mac/app/shell/text.h"
#include "mac/platform/bundle.h"
#include "mac/platform/dispatch.h"

namespace kst::mac {
Updater& Updater::Shared() {
  static Updater* updater = [] {
    Hooks h;
    h.dev_build = platform::InfoBool("KestrineDevBuild").value_or(false);
    h.test_feed = TestFeedFor(h.dev_build, GetEnv("KESTRINE_UPDATE_FEED"));
    h.make_controller = [](platform::UpdateDelegate* delegate) {
      return platform::MakeUpdateController(delegate);
    };
    h.log = [](std::string_view message) { Log(message); };
    h.idle = [] { return Idle::Decide(Idle::Now(), Idle::After()); };
    h.idle_after = Idle::After();
    h.after = [](std::chrono::milliseconds delay, std::function<void()> task) {
      platform::OnMainAfter(delay, std::move(task));
    };
    h.activate = [] { platform::ActivateApp(); };
    h.alert = [](const std::string& message, const std::string& informative) {
      platform::ShowAlert(message, informative);
    };
    h.framework_name = platform::UpdateFrameworkName();
    return new Updater(std::move(h));
  }();
  return *updater;
}

Updater::Updater(Hooks hooks)
    : hooks_(std::move(hooks)), self_(std::make_shared<Updater*>(this)) {}

Updater::~Updater() = default;

void Updater::SetDrawer(Drawer drawer) { drawer_ = std::move(drawer); }

std::optional<std::string> Updater::TestFeedFor(
    bool dev_build, std::optional<std::string> env) {
  if (!dev_build) return std::nullopt;
  return env;
}

std::chrono::milliseconds Updater::RetryInterval(double idle_after) {
  const double seconds = std::min(std::max(idle_after / 4, 1.0), 15.0);
  return std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
}

std::string Updater::WaitKey(std::string_view why) {
  const size_t digit = why.find_first_of("0123456789");
  return std::string(why.substr(0, digit));
}

void Updater::Start() {
  if (drawer_.register_action) {
    std::weak_ptr<Updater*> weak = self_;
    auto hide = drawer_.hide;
    drawer_.register_action(
        "check_updates",
        [weak, hide](const js::Object&, HostPage::Reply reply) {
          if (hide) hide();
          reply(js::Value(true));
          platform::OnMain([weak] {
            if (auto self = weak.lock()) (*self)->Check();
          });
        });
  }
  if (hooks_.dev_build && !hooks_.test_feed) {
    hooks_.log("updates: off in this dev build");
    return;
  }
  controller_ = hooks_.make_controller(this);
  if (auto error = controller_->Start()) {
    hooks_.log("updates: couldn't start: " + *error);
    return;
  }
  hooks_.log("updates: on, feed " + controller_->FeedURL().value_or("?") +
             ", daily " +
             (controller_->ChecksAutomatically() ? "true" : "false") +
             ", install on quit " +
             (controller_->DownloadsAutomatically() ? "true" : "false"));
  if (hooks_.test_feed) controller_->CheckInBackground();
}

void Updater::Check() {
  if (hooks_.activate) hooks_.activate();
  if (!controller_) {
    hooks_.alert("Updates are off in dev builds",
                 "This copy was built with build.sh, so it doesn't replace "
                 "itself with the public release. Release builds "
                 "(scripts/release.sh) check for updates every day.");
    return;
  }
  controller_->CheckForUpdates();
}

std::optional<std::string> Updater::FeedURLString() { return hooks_.test_feed; }

void Updater::FoundValidUpdate(const platform::AppUpdate& update) {
  hooks_.log("updates: found " + update.display_version + " (" +
             update.version + ")");
}

void Updater::DownloadedUpdate(const platform::AppUpdate& update) {
  hooks_.log("updates: downloaded " + update.display_version);
}

bool Updater::WillInstallOnQuit(const platform::AppUpdate& update,
                                std::function<void()> install_now) {
  install_ = Install{std::move(install_now), update.display_version};
  waiting_why_.clear();
  hooks_.log("updates: " + update.display_version +
             " installs once kestrine is idle (" +
             WholeSeconds(hooks_.idle_after) +
             "s unused, nothing open or in flight), or when it quits");
  const uint64_t timer = ++timers_;
  idle_timer_ = timer;
  std::weak_ptr<Updater*> weak = self_;
  hooks_.after(RetryInterval(hooks_.idle_after), [weak, timer] {
    if (auto self = weak.lock()) (*self)->Tick(timer);
  });
  InstallIfIdle();
  return true;
}

void Updater::Tick(uint64_t timer) {
  if (timer != idle_timer_) return;  // invalidated
  InstallIfIdle();
  if (timer != idle_timer_) return;
  std::weak_ptr<Updater*> weak = self_;
  hooks_.after(RetryInterval(hooks_.idle_after), [weak, timer] {
    if (auto self = weak.lock()) (*self)->Tick(timer);
  });
}

void Updater::Aborted(const platform::UpdateError& error) {
  if (error.domain == platform::kUpdateErrorDomain &&
      error.code == platform::kNoUpdateFound) {
    hooks_.log("updates: up to date");
    return;
  }
  hooks_.log("updates: " + error.description);
}

void Updater::WillShowUpdate(const platform::AppUpdate& update,
                             bool user_initiated) {
  if (user_initiated) return;
  hooks_.log("updates: " + hooks_.framework_name + " shows " +
             update.display_version + " itself (it needs you)");
}

void Updater::InstallIfIdle() {
  if (!install_) return;
  const Idle::Verdict verdict = hooks_.idle();
  if (!verdict.idle) {
    std::string key = WaitKey(verdict.why);
    if (key != waiting_why_) {
      waiting_why_ = std::move(key);
      hooks_.log("updates: " + install_->version + " waits: " + verdict.why);
    }
    return;
  }
  Install install = std::move(*install_);
  install_.reset();
  idle_timer_ = 0;
  hooks_.log("updates: " + verdict.why + ", installing " + install.version +
             " and relaunching (the hub keeps running)");
  install.now();
}

}  // namespace kst::mac
