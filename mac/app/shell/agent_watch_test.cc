#include "mac/app/shell/agent_watch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/file.h"
#include "js/json.h"
#include "mac/platform/dispatch.h"
#include "mac/platform/headless/headless.h"
#include "testkit/testkit.h"

namespace kst::mac {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr char kHome[] = "/home/u";

// A watch whose clock, timers, kst runs and folder stream are the test's:
// timers and runs wait until the test lets them go.
class AgentWatchTest : public ::testing::Test {
 protected:
  struct Run {
    std::vector<std::string> except;
    std::function<void(js::Object)> done;
  };
  struct Timer {
    milliseconds delay;
    std::function<void()> task;
  };
  struct Toast {
    std::string text;
    double seconds;
  };
  class NoWatch : public platform::FolderWatch {};

  AgentWatchTest() {
    hooks_.prepare = [this](CLI::Body body) { body(prepared_, runtime_); };
    hooks_.connect = [this](const std::vector<std::string>& except,
                            std::function<void(js::Object)> done) {
      runs_.push_back({except, std::move(done)});
    };
    hooks_.watch = [this](std::vector<std::string> roots,
                          platform::ChangesHandler changed) {
      watched_ = roots;
      changed_ = std::move(changed);
      return can_watch_ ? std::make_unique<NoWatch>() : nullptr;
    };
    hooks_.now = [this] { return now_; };
    hooks_.after = [this](milliseconds delay, std::function<void()> task) {
      timers_.push_back({delay, std::move(task)});
    };
    hooks_.log = [this](std::string_view line) { log_.emplace_back(line); };
    hooks_.user_home = kHome;
    runtime_.bundled = true;
  }

  AgentWatch& watch() {
    if (!watch_) {
      watch_ = std::make_unique<AgentWatch>(hooks_);
      watch_->SetUi(ui_);
    }
    return *watch_;
  }
  // Started, with the launch run answered with nothing new.
  AgentWatch& Started() {
    watch().Start();
    EXPECT_EQ(runs_.size(), 1u);
    Finish(0, "{}");
    return watch();
  }
  void Finish(size_t run, const std::string& json) {
    ASSERT_LT(run, runs_.size());
    runs_[run].done(*js::ParseObject(json));
  }
  // Fires every timer handed out so far, in order.
  void FireTimers() {
    std::vector<Timer> timers = std::move(timers_);
    timers_.clear();
    for (Timer& t : timers) t.task();
  }
  void Change(const std::string& path, uint32_t flags) {
    changed_({{path, flags}});
  }

  AgentWatch::Hooks hooks_;
  AgentWatch::Ui ui_ = {
      [this](const js::Object& spec, double secs) {
        toasts_.push_back({js::Get(spec, "text").AsString(), secs});
      },
      [this](const js::Object& event) {
        emitted_.push_back(js::Stringify(event));
      },
      [this] { return setup_due_; },
      [this] { return setup_shown_; },
  };
  Environment prepared_;
  Runtime runtime_;
  bool can_watch_ = true;
  bool setup_due_ = false, setup_shown_ = false;
  platform::Time now_ = platform::Time() + std::chrono::hours(1000);
  std::vector<Run> runs_;
  std::vector<Timer> timers_;
  std::vector<std::string> watched_;
  platform::ChangesHandler changed_;
  std::vector<std::string> log_;
  std::vector<Toast> toasts_;
  std::vector<std::string> emitted_;
  std::unique_ptr<AgentWatch> watch_;
};

TEST(AgentWatchFolders, RootsAndInterestingFolders) {
  struct Case {
    Environment env;
    std::string opencode;
  } cases[] = {
      {{}, "/home/u/.config/opencode"},
      {{{"XDG_CONFIG_HOME", ""}}, "/home/u/.config/opencode"},
      {{{"XDG_CONFIG_HOME", "/x/cfg"}}, "/x/cfg/opencode"},
  };
  for (const Case& c : cases) {
    auto f = AgentWatch::FoldersFor(kHome, c.env);
    EXPECT_THAT(f.roots,
                ElementsAre("/home/u/.claude", "/home/u/.pi", c.opencode));
    EXPECT_THAT(f.interesting, ElementsAre("/home/u/.claude/plugins",
                                           "/home/u/.pi/agent", c.opencode));
  }
}

TEST(AgentWatchDelay, TwentySecondsApartButAtLeastThree) {
  const platform::Time t0 = platform::Time() + std::chrono::hours(1000);
  struct Case {
    platform::Time last;
    platform::Time now;
    milliseconds want;
  } cases[] = {
      {platform::Time::min(), t0, seconds(3)},  // never ran
      {t0, t0 + seconds(30), seconds(3)},
      {t0, t0 + seconds(5), seconds(15)},
      {t0, t0 + seconds(18), seconds(3)},
      {t0, t0 + milliseconds(500), milliseconds(19500)},
      {t0, t0 - seconds(60), seconds(20)},  // the clock was set back
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AgentWatch::DelayAfter(c.last, c.now), c.want);
  }
}

TEST(AgentWatchNames, Listed) {
  EXPECT_EQ(AgentWatch::Listed({"pi"}), "pi");
  EXPECT_EQ(AgentWatch::Listed({"Claude Code", "pi"}), "Claude Code and pi");
  EXPECT_EQ(AgentWatch::Listed({"Claude Code", "pi", "opencode"}),
            "Claude Code, pi and opencode");
}

TEST_F(AgentWatchTest, LaunchRunsAndWatchesWithTheBundledKst) {
  Started();
  EXPECT_TRUE(watch().enabled());
  EXPECT_THAT(runs_[0].except, IsEmpty());
  EXPECT_THAT(watched_, ElementsAre("/home/u/.claude", "/home/u/.pi",
                                    "/home/u/.config/opencode"));
  EXPECT_THAT(
      log_, Contains("agents: watching ~/.claude, ~/.pi, ~/.config/opencode"));
}

TEST_F(AgentWatchTest, ADevelopmentBuildConnectsOnlyWhenAskedTo) {
  runtime_.bundled = false;
  watch().Start();
  EXPECT_FALSE(watch().enabled());
  watch().Check("drawer opened");
  EXPECT_THAT(runs_, IsEmpty());
  EXPECT_TRUE(watched_.empty());
  EXPECT_THAT(log_, ElementsAre("agents: auto-connect off in this dev build "
                                "(KESTRINE_AUTO_CONNECT=1 turns it on)"));

  for (const char* value : {"0", "true", ""}) {
    hooks_.app_environment["KESTRINE_AUTO_CONNECT"] = value;
    AgentWatch w(hooks_);
    w.Start();
    EXPECT_FALSE(w.enabled()) << value;
  }
  hooks_.app_environment["KESTRINE_AUTO_CONNECT"] = "1";
  watch_.reset();
  watch().Start();
  EXPECT_TRUE(watch().enabled());
  EXPECT_EQ(runs_.size(), 1u);
}

TEST_F(AgentWatchTest, AStreamThatCannotBeMadeLeavesTheOtherRuns) {
  can_watch_ = false;
  Started();
  EXPECT_THAT(log_, Contains("agents: couldn't watch /home/u/.claude, "
                             "/home/u/.pi, /home/u/.config/opencode"));
  watch().Check("drawer opened");
  EXPECT_EQ(runs_.size(), 2u);
}

TEST_F(AgentWatchTest, WhichChangesCount) {
  using platform::kItemCreated;
  using platform::kItemModified;
  using platform::kRootChanged;
  struct Case {
    std::string path;
    uint32_t flags;
    bool counts;
  } cases[] = {
      {"/home/u/.claude/plugins/x", kItemModified, true},
      {"/home/u/.claude/plugins", kItemCreated, true},
      {"/home/u/.claude/plugins/", kItemModified, true},
      {"/home/u/.claude/settings.json", kItemModified, false},
      {"/home/u/.claude/settings.json", kItemCreated, false},
      {"/home/u/.claude/pluginsx", kItemCreated, false},
      {"/home/u/.claude", kItemModified, false},
      {"/home/u/.claude", kItemCreated, true},
      {"/home/u/.pi", kRootChanged, true},
      {"/home/u/.pi/", kItemCreated, true},
      {"/home/u/.pi/agent/settings.json", kItemModified, true},
      {"/home/u/.config/opencode/opencode.json", kItemModified, true},
      {"/home/u/.config/other", kItemCreated, false},
  };
  Started();
  for (const Case& c : cases) {
    timers_.clear();
    Change(c.path, c.flags);
    EXPECT_EQ(timers_.size(), c.counts ? 1u : 0u) << c.path;
  }
}

TEST_F(AgentWatchTest, DebouncedRunsAfterTheLastBatch) {
  Started();  // the launch run started now_
  // 30 s after the last run: 3 s.
  now_ += seconds(30);
  Change("/home/u/.claude/plugins/x", platform::kItemModified);
  ASSERT_EQ(timers_.size(), 1u);
  EXPECT_EQ(timers_[0].delay, seconds(3));
  FireTimers();
  ASSERT_EQ(runs_.size(), 2u);
  Finish(1, "{}");

  // 5 s after that run started: until 20 s after it.
  now_ += seconds(5);
  Change("/home/u/.claude/plugins/x", platform::kItemModified);
  ASSERT_EQ(timers_.size(), 1u);
  EXPECT_EQ(timers_[0].delay, seconds(15));
  timers_.clear();

  // Ten changes within 2 s: one run.
  now_ += seconds(60);
  for (int i = 0; i < 10; ++i) {
    now_ += milliseconds(200);
    Change("/home/u/.pi/agent/f" + std::to_string(i), platform::kItemCreated);
  }
  FireTimers();
  EXPECT_EQ(runs_.size(), 3u);
}

TEST_F(AgentWatchTest, ChangesDuringARunGiveOneFollowUp) {
  Started();
  watch().Check("drawer opened");
  ASSERT_EQ(runs_.size(), 2u);
  EXPECT_TRUE(watch().running());
  Change("/home/u/.pi/agent/a", platform::kItemModified);
  FireTimers();
  Change("/home/u/.pi/agent/b", platform::kItemModified);
  FireTimers();
  EXPECT_EQ(runs_.size(), 2u);
  Finish(1, R"({"updated":["claude"]})");
  ASSERT_EQ(runs_.size(), 3u);  // straight into the follow-up
  Finish(2, R"({"updated":["pi"]})");
  EXPECT_EQ(runs_.size(), 3u);
  EXPECT_THAT(
      log_, Contains("agents (drawer opened): connected -, re-pointed claude"));
  EXPECT_THAT(log_,
              Contains("agents (folder changed): connected -, re-pointed pi"));
  // Re-pointing alone is no news for the user.
  EXPECT_THAT(toasts_, IsEmpty());
}

TEST_F(AgentWatchTest, ARunDoesNotAnswerItsOwnChanges) {
  Started();
  now_ += minutes(5);
  watch().Check("drawer opened");
  // The run links pi and touches Claude Code's plugins, and reports both.
  Change("/home/u/.pi/agent/extensions/kestrine", platform::kItemCreated);
  Change("/home/u/.claude/plugins/known_marketplaces.json",
         platform::kItemModified);
  Finish(1, R"({"connected":["pi"],"failed":{"claude":"no"}})");
  EXPECT_EQ(runs_.size(), 2u);
  EXPECT_THAT(timers_, IsEmpty());

  struct Case {
    milliseconds after_end;
    std::string path;
    bool counts;
  };
  const Case cases[] = {
      // The last of the run's changes arriving after its end.
      {milliseconds(900), "/home/u/.pi/agent/extensions/kestrine", false},
      {milliseconds(2900), "/home/u/.claude/plugins/x", false},
      // A folder the run did not set up.
      {milliseconds(900), "/home/u/.config/opencode/opencode.json", true},
      // Past the settle: the user's again.
      {milliseconds(3100), "/home/u/.pi/agent/settings.json", true},
  };
  const platform::Time end = now_;
  for (const Case& c : cases) {
    now_ = end + c.after_end;
    timers_.clear();
    Change(c.path, platform::kItemModified);
    EXPECT_EQ(timers_.size(), c.counts ? 1u : 0u) << c.path;
  }

  // A failed command may have stopped half-way in any folder.
  now_ += minutes(5);
  timers_.clear();
  watch().Check("drawer opened");
  Change("/home/u/.config/opencode/plugins/kestrine.js",
         platform::kItemCreated);
  Finish(2, R"({"error":"kst agents --connect timed out"})");
  now_ += seconds(1);
  Change("/home/u/.claude/plugins/y", platform::kItemModified);
  EXPECT_EQ(runs_.size(), 3u);
  EXPECT_THAT(timers_, IsEmpty());
}

TEST_F(AgentWatchTest, FailedAgentsArePassedOverForHalfAnHour) {
  Started();
  watch().Check("drawer opened");
  Finish(1, R"({"failed":{"pi":"no permission","opencode":"bad json"}})");
  EXPECT_THAT(log_, Contains("agents: couldn't connect pi: no permission"));
  EXPECT_THAT(log_, Contains("agents: couldn't connect opencode: bad json"));

  now_ += minutes(10);
  watch().Check("drawer opened");
  EXPECT_THAT(runs_[2].except, ElementsAre("opencode", "pi"));
  // pi connects this time (passed over or not, the installer may report it).
  Finish(2, R"({"connected":["pi"],"failed":{"opencode":"bad json"}})");
  now_ += minutes(21);  // pi cleared; opencode failed 21 min ago
  watch().Check("drawer opened");
  EXPECT_THAT(runs_[3].except, ElementsAre("opencode"));
  Finish(3, "{}");
  now_ += minutes(10);  // opencode's last failure: 31 min ago
  watch().Check("drawer opened");
  EXPECT_THAT(runs_[4].except, IsEmpty());
  Finish(4, "{}");

  // A result that is not an object of strings changes nothing.
  watch().Check("drawer opened");
  Finish(5, R"({"failed":{"pi":"x","claude":3},"connected":["a",1]})");
  watch().Check("drawer opened");
  EXPECT_THAT(runs_[6].except, IsEmpty());
  // Nor does a failed command's result.
  Finish(6, R"x({"error":"kst agents --connect failed (status 1)"})x");
  EXPECT_EQ(toasts_.size(), 1u);  // pi's, once
}

TEST_F(AgentWatchTest, NewConnectionsAreToldUnlessSetupLeads) {
  Started();
  watch().Check("drawer opened");
  Finish(
      1,
      R"({"connected":["claude","pi","opencode"],"agents":{"pi":{"connected":true}}})");
  ASSERT_EQ(toasts_.size(), 1u);
  EXPECT_EQ(toasts_[0].text,
            "Kestrine connected to Claude Code, pi and opencode. New sessions "
            "will have it.");
  EXPECT_EQ(toasts_[0].seconds, 5);
  EXPECT_THAT(
      emitted_,
      ElementsAre(R"({"type":"agents","agents":{"pi":{"connected":true}}})"));
  EXPECT_THAT(log_, Contains("agents (drawer opened): connected claude, pi, "
                             "opencode, re-pointed -"));

  struct Case {
    bool due, shown;
  } quiet[] = {{true, false}, {false, true}};
  for (const Case& c : quiet) {
    setup_due_ = c.due;
    setup_shown_ = c.shown;
    watch().Check("drawer opened");
    Finish(runs_.size() - 1, R"({"connected":["mystery"]})");
  }
  EXPECT_EQ(toasts_.size(), 1u);
  setup_due_ = setup_shown_ = false;
  watch().Check("drawer opened");
  Finish(runs_.size() - 1, R"({"connected":["mystery"]})");
  ASSERT_EQ(toasts_.size(), 2u);
  EXPECT_EQ(toasts_[1].text,
            "Kestrine connected to mystery. New sessions will have it.");
}

// The real thing: inotify over a temporary home, the CLI runner with a fake
// kst, the main queue's timers. The fake links pi as the installer does,
// and the watch sees that link arrive after the run.
TEST(AgentWatchLive, CreatingAnAgentsFolderConnectsIt) {
  testkit::TempDir tmp;
  const std::string home = tmp.Sub("user");
  ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
  const std::string calls = tmp.Sub("calls");
  const std::string kst = tmp.Write(
      "dev/bin/kst",
      "#!/bin/sh\n"
      "echo \"$*\" >> '" +
          calls +
          "'\n"
          "[ -d \"$HOME/.pi\" ] || { echo '{}'; exit 0; }\n"
          "mkdir -p \"$HOME/.pi/agent/extensions\"\n"
          "ln -sfn pi-extension \"$HOME/.pi/agent/extensions/kestrine\"\n"
          "echo '{\"connected\":[\"pi\"],\"agents\":{}}'\n");
  chmod(kst.c_str(), 0755);
  tmp.Write("zsh", "#!/bin/sh\nexit 1\n");
  chmod(tmp.Sub("zsh").c_str(), 0755);

  CLI::Config config;
  config.environment = {{"PATH", "/usr/bin:/bin"},
                        {"HOME", home},
                        {"KESTRINE_CLI", tmp.Sub("dev")},
                        {"KESTRINE_HOME", tmp.Sub("data")}};
  config.user_home = home;
  config.login_shell = tmp.Sub("zsh");
  config.log = [](std::string_view) {};
  CLI cli(config);

  std::vector<std::string> log;
  std::vector<std::string> toasts;
  AgentWatch::Hooks hooks;
  hooks.prepare = [&](CLI::Body body) { cli.Prepare(std::move(body)); };
  hooks.connect = [&](const std::vector<std::string>& except,
                      std::function<void(js::Object)> done) {
    cli.ConnectAgents(except, std::move(done));
  };
  std::vector<std::string> seen;  // every path the watch delivered
  hooks.watch = [&](std::vector<std::string> roots,
                    platform::ChangesHandler changed) {
    return platform::WatchFolders(
        std::move(roots), milliseconds(1000),
        [&seen, changed](std::vector<platform::PathChange> batch) {
          for (const platform::PathChange& c : batch) seen.push_back(c.path);
          changed(std::move(batch));
        });
  };
  hooks.now = [] { return platform::Now(); };
  int scheduled = 0;  // debounced runs
  hooks.after = [&](milliseconds delay, std::function<void()> task) {
    ++scheduled;
    platform::OnMainAfter(delay, std::move(task));
  };
  hooks.log = [&](std::string_view line) { log.emplace_back(line); };
  hooks.app_environment = {{"KESTRINE_AUTO_CONNECT", "1"}};
  hooks.user_home = home;
  AgentWatch watch(hooks);
  watch.SetUi({[&](const js::Object& spec, double) {
                 toasts.push_back(js::Get(spec, "text").AsString());
               },
               {},
               {},
               {}});
  watch.Start();
  auto wait = [](const std::function<bool()>& done) {
    return headless::RunMainUntil(done, std::chrono::seconds(60));
  };
  ASSERT_TRUE(wait([&] {
    return std::find(log.begin(), log.end(),
                     "agents: watching ~/.claude, ~/.pi, ~/.config/opencode") !=
               log.end() &&
           !watch.running();
  }));
  // Long after the launch run, so the change waits the shortest time.
  headless::AdvanceClock(std::chrono::minutes(1));
  ASSERT_EQ(mkdir((home + "/.pi").c_str(), 0700), 0);
  ASSERT_TRUE(wait([&] { return !toasts.empty() && !watch.running(); }));
  EXPECT_EQ(toasts[0], "Kestrine connected to pi. New sessions will have it.");
  EXPECT_THAT(log,
              Contains("agents (folder changed): connected pi, re-pointed -"));

  // The run's own link is not taken for a change: once a file written
  // after the run has come through (so the link's change has too), no
  // further run waits.
  const int after_run = scheduled;
  const std::string sentinel = home + "/.pi/after-run";
  std::ofstream(sentinel).put('\n');
  ASSERT_TRUE(wait([&] {
    return std::find(seen.begin(), seen.end(), sentinel) != seen.end();
  }));
  EXPECT_THAT(seen, Contains(home + "/.pi/agent/extensions/kestrine"));
  EXPECT_EQ(scheduled, after_run);
  EXPECT_EQ(ReadFile(calls).value_or(""),
            "agents --connect\nagents --connect\n");
}
}  // namespace
}  // namespace kst::mac
