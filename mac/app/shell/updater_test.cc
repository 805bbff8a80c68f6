#include "mac/app/shell/updater.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "js/json.h"
#include "mac/platform/dispatch.h"
#include "mac/platform/headless/driver.h"
#include "mac/platform/headless/headless.h"
#include "task/mutex.h"
#include "task/thread_annotations.h"
#include "testkit/testkit.h"

namespace kst::mac {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A controller that records what it is asked.
struct FakeController : platform::UpdateController {
  std::optional<std::string> start_error;
  std::optional<std::string> feed;
  int background = 0, user = 0;
  std::optional<std::string> Start() override { return start_error; }
  std::optional<std::string> FeedURL() override { return feed; }
  bool ChecksAutomatically() override { return true; }
  bool DownloadsAutomatically() override { return false; }
  void CheckInBackground() override { ++background; }
  void CheckForUpdates() override { ++user; }
};

class UpdaterTest : public ::testing::Test {
 protected:
  struct Timer {
    milliseconds delay;
    std::function<void()> task;
  };

  UpdaterTest() {
    hooks_.make_controller = [this](platform::UpdateDelegate* delegate) {
      auto c = std::make_unique<FakeController>();
      c->start_error = start_error_;
      c->feed = delegate->FeedURLString().value_or("https://example.test/feed");
      controller_ = c.get();
      return c;
    };
    hooks_.log = [this](std::string_view line) { log_.emplace_back(line); };
    hooks_.idle = [this] { return verdict_; };
    hooks_.after = [this](milliseconds delay, std::function<void()> task) {
      timers_.push_back({delay, std::move(task)});
    };
    hooks_.activate = [this] { ++activated_; };
    hooks_.alert = [this](const std::string& message, const std::string&) {
      alerts_.push_back(message);
    };
    hooks_.framework_name = "the updater";
  }

  Updater& updater() {
    if (!updater_) updater_ = std::make_unique<Updater>(hooks_);
    return *updater_;
  }
  // Runs the timers handed out so far.
  void Tick() {
    std::vector<Timer> timers = std::move(timers_);
    timers_.clear();
    for (Timer& t : timers) t.task();
  }
  void Offer(std::function<void()> install) {
    EXPECT_TRUE(
        updater().WillInstallOnQuit({"2.0", "2.0.0"}, std::move(install)));
  }

  Updater::Hooks hooks_;
  std::optional<std::string> start_error_;
  Idle::Verdict verdict_{false, "used 12s ago, waiting for 300s"};
  FakeController* controller_ = nullptr;
  std::vector<std::string> log_;
  std::vector<Timer> timers_;
  std::vector<std::string> alerts_;
  int activated_ = 0;
  std::unique_ptr<Updater> updater_;
};

TEST(UpdaterRules, TestFeedRetryIntervalAndWaitKey) {
  EXPECT_EQ(Updater::TestFeedFor(false, "file:///f"), std::nullopt);
  EXPECT_EQ(Updater::TestFeedFor(true, "file:///f"), "file:///f");
  EXPECT_EQ(Updater::TestFeedFor(true, ""), "");
  EXPECT_EQ(Updater::TestFeedFor(true, std::nullopt), std::nullopt);

  struct Case {
    double after;
    milliseconds want;
  } intervals[] = {{300, seconds(15)},
                   {20, seconds(5)},
                   {2, seconds(1)},
                   {0, seconds(1)},
                   {6, milliseconds(1500)}};
  for (const Case& c : intervals) {
    EXPECT_EQ(Updater::RetryInterval(c.after), c.want) << c.after;
  }

  EXPECT_EQ(Updater::WaitKey("used 12s ago, waiting for 300s"), "used ");
  EXPECT_EQ(Updater::WaitKey("1 pick on the way to the hub"), "");
  EXPECT_EQ(Updater::WaitKey("the drawer is open"), "the drawer is open");
}

TEST_F(UpdaterTest, ADevBuildWithoutAFeedIsOff) {
  hooks_.dev_build = true;
  updater().Start();
  EXPECT_EQ(controller_, nullptr);
  EXPECT_THAT(log_, ElementsAre("updates: off in this dev build"));
  updater().Check();
  EXPECT_EQ(activated_, 1);
  EXPECT_THAT(alerts_, ElementsAre("Updates are off in dev builds"));
}

TEST_F(UpdaterTest, AReleaseBuildLogsItsSetUpAndLeavesChecksToTheSchedule) {
  updater().Start();
  ASSERT_NE(controller_, nullptr);
  EXPECT_THAT(log_, ElementsAre("updates: on, feed https://example.test/feed, "
                                "daily true, install on quit false"));
  EXPECT_EQ(controller_->background, 0);
  updater().Check();
  EXPECT_EQ(controller_->user, 1);
  EXPECT_THAT(alerts_, IsEmpty());
}

TEST_F(UpdaterTest, ADevBuildWithAFeedChecksAtOnce) {
  hooks_.dev_build = true;
  hooks_.test_feed = "file:///tmp/feed.json";
  updater().Start();
  ASSERT_NE(controller_, nullptr);
  EXPECT_EQ(controller_->background, 1);
  EXPECT_THAT(log_, ElementsAre("updates: on, feed file:///tmp/feed.json, "
                                "daily true, install on quit false"));
}

TEST_F(UpdaterTest, AControllerThatCannotStartIsLogged) {
  start_error_ = "no feed";
  updater().Start();
  EXPECT_THAT(log_, ElementsAre("updates: couldn't start: no feed"));
}

TEST_F(UpdaterTest, FrameworkNewsIsLogged) {
  updater().FoundValidUpdate({"2.0", "2.0.0"});
  updater().DownloadedUpdate({"2.0", "2.0.0"});
  updater().Aborted(
      {platform::kUpdateErrorDomain, platform::kNoUpdateFound, "x"});
  updater().Aborted({platform::kUpdateErrorDomain, 2003, "The feed is broken"});
  updater().Aborted({"other", platform::kNoUpdateFound, "Network down"});
  updater().WillShowUpdate({"2.0", "2.0.0"}, true);
  updater().WillShowUpdate({"2.0", "2.0.0"}, false);
  EXPECT_THAT(
      log_,
      ElementsAre("updates: found 2.0 (2.0.0)", "updates: downloaded 2.0",
                  "updates: up to date", "updates: The feed is broken",
                  "updates: Network down",
                  "updates: the updater shows 2.0 itself (it needs you)"));
  EXPECT_TRUE(updater().SupportsGentleReminders());
}

TEST_F(UpdaterTest, AnUpdateWaitsForIdleLoggingEachNewReasonOnce) {
  int installed = 0;
  Offer([&] { ++installed; });
  ASSERT_EQ(timers_.size(), 1u);
  EXPECT_EQ(timers_[0].delay, seconds(15));
  EXPECT_TRUE(updater().waiting());

  verdict_.why = "used 27s ago, waiting for 300s";
  Tick();
  verdict_.why = "the drawer is open";
  Tick();
  Tick();
  verdict_.why = "1 pick on the way to the hub";
  Tick();
  EXPECT_EQ(installed, 0);
  EXPECT_THAT(log_,
              ElementsAre("updates: 2.0 installs once kestrine is idle (300s "
                          "unused, nothing open "
                          "or in flight), or when it quits",
                          "updates: 2.0 waits: used 12s ago, waiting for 300s",
                          "updates: 2.0 waits: the drawer is open",
                          "updates: 2.0 waits: 1 pick on the way to the hub"));

  verdict_ = {true, "idle for 301s"};
  log_.clear();
  Tick();
  EXPECT_EQ(installed, 1);
  EXPECT_FALSE(updater().waiting());
  EXPECT_THAT(log_, ElementsAre("updates: idle for 301s, installing 2.0 and "
                                "relaunching (the hub keeps running)"));
  // The timer stopped with it.
  EXPECT_THAT(timers_, IsEmpty());
}

TEST_F(UpdaterTest, AnIdleAppInstallsAtOnceAndALaterOfferReplacesTheTimer) {
  int first = 0, second = 0;
  Offer([&] { ++first; });
  Offer([&] { ++second; });
  verdict_ = {true, "idle for 400s"};
  Tick();  // both timers fire; only the second one is still running
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
  EXPECT_THAT(timers_, IsEmpty());

  hooks_.idle_after = 20;
  updater_.reset();
  int third = 0;
  Offer([&] { ++third; });
  EXPECT_EQ(third, 1);
}

TEST_F(UpdaterTest, TheDrawersActionHidesItAndChecks) {
  HostPage::Action action;
  int hidden = 0;
  hooks_.dev_build = true;
  updater().SetDrawer({[&](const std::string& name, HostPage::Action a) {
                         EXPECT_EQ(name, "check_updates");
                         action = std::move(a);
                       },
                       [&] { ++hidden; }});
  updater().Start();
  ASSERT_TRUE(action);
  std::optional<Result<js::Value>> answer;
  action(js::NewObject(), [&](Result<js::Value> r) { answer = std::move(r); });
  EXPECT_EQ(hidden, 1);
  ASSERT_TRUE(answer && answer->has_value());
  EXPECT_TRUE((*answer)->IsBool() && (*answer)->AsBool());
  EXPECT_THAT(alerts_, IsEmpty());  // the check comes after the answer
  ASSERT_TRUE(
      headless::RunMainUntil([&] { return !alerts_.empty(); }, seconds(20)));
  EXPECT_THAT(alerts_, ElementsAre("Updates are off in dev builds"));
}

// The headless framework over a local feed file: it finds, "downloads" and
// hands over an install that only prints an effect.
TEST(UpdaterLive, ALocalFeedOffersAnUpdateThatInstallsWhenIdle) {
  testkit::TempDir tmp;
  const std::string feed = tmp.Write(
      "feed.json", R"({"version":"999.1.0","display_version":"999.1"})");
  struct Effects {
    task::Mutex mu;
    std::vector<std::string> lines GUARDED_BY(mu);
  } effects;
  headless::Driver::Shared().SetSink([&](const std::string& line) {
    task::MutexLock lock(&effects.mu);
    effects.lines.push_back(line.substr(0, line.find('\n')));
  });
  std::vector<std::string> log;
  Updater::Hooks hooks;
  hooks.dev_build = true;
  hooks.test_feed = "file://" + feed;
  hooks.make_controller = [](platform::UpdateDelegate* d) {
    return platform::MakeUpdateController(d);
  };
  hooks.log = [&](std::string_view line) { log.emplace_back(line); };
  hooks.idle = [] { return Idle::Verdict{true, "idle for 300s"}; };
  hooks.after = [](milliseconds delay, std::function<void()> task) {
    platform::OnMainAfter(delay, std::move(task));
  };
  {
    Updater updater(hooks);
    updater.Start();
    ASSERT_TRUE(headless::RunMainUntil(
        [&] {
          task::MutexLock lock(&effects.mu);
          return !effects.lines.empty();
        },
        seconds(20)));
  }
  // Back to standard output, where the driver writes by default.
  headless::Driver::Shared().SetSink([](const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
  });
  {
    task::MutexLock lock(&effects.mu);
    EXPECT_THAT(effects.lines,
                ElementsAre(R"({"effect":"updateInstall","version":"999.1"})"));
  }
  EXPECT_THAT(log, Contains("updates: found 999.1 (999.1.0)"));
  EXPECT_THAT(log, Contains("updates: idle for 300s, installing 999.1 and "
                            "relaunching (the hub keeps running)"));

  // A feed that is not a local file is never fetched.
  std::vector<std::string> log2;
  hooks.test_feed = "https://example.test/feed";
  hooks.log = [&](std::string_view line) { log2.emplace_back(line); };
  Updater remote(hooks);
  remote.Start();
  ASSERT_TRUE(
      headless::RunMainUntil([&] { return log2.size() >= 2; }, seconds(20)));
  EXPECT_EQ(
      log2[1],
      "updates: The update feed isn't a local file: https://example.test/feed");
}

}  // namespace
}  // namespace kst::mac
