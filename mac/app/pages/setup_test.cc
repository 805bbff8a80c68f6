#include "mac/app/pages/setup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/subprocess.h"
#include "js/json.h"
#include "mac/platform/defaults.h"
#include "testkit/background.h"
#include "testkit/testkit.h"

namespace kst::mac {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Onboarding against services the test drives: permissions, sessions and
// the process listing it sets, background and main work it runs by hand.
class SetupTest : public ::testing::Test {
 protected:
  SetupTest() {
    saved_ = Setup::deps();
    Setup::Reset();
    Setup::Deps& d = Setup::deps();
    d.accessibility = [this] { return accessibility_; };
    d.screen = [this] { return screen_; };
    d.mic = [this] { return mic_; };
    d.ask_mic = [this](std::function<void(bool)> done) {
      events_.push_back("ask mic");
      done(mic_ == platform::AudioAuth::kAuthorized);
    };
    d.prepare_mic = [this] { events_.push_back("prepare mic"); };
    d.prompt_accessibility = [this] { events_.push_back("prompt"); };
    d.open_url = [this](const std::string& url) {
      events_.push_back("open " + url);
    };
    d.sessions = [this] { return sessions_; };
    d.browsers = [this] { return browsers_; };
    d.installed = [](const std::string& id) {
      return id == "com.google.Chrome";
    };
    d.listing = [this] {
      ++listings_;
      return listing_;
    };
    d.named_window = [this] { return named_window_; };
    d.start = [this](const std::string& path,
                     const std::vector<std::string>& args) {
      std::string line = path;
      for (const std::string& a : args) line += " [" + a + "]";
      events_.push_back("start " + line);
    };
    d.dot = [this](bool show) {
      dots_.push_back(show);
      return true;
    };
    d.tip = [this](const std::string& title, const std::string& text,
                   std::chrono::milliseconds close_after) {
      events_.push_back("tip [" + title + "] [" + text + "] " +
                        std::to_string(close_after.count()) + " ms");
    };
    d.chords = [] {
      return std::make_pair(std::string("⌥"), std::string("⌃⌥"));
    };
    d.bundle_path = [] { return std::string("/Applications/Kestrine.app"); };
    d.now = [this] { return now_; };
    d.in_background = [this](std::function<void()> task) {
      background_.push_back(std::move(task));
    };
    d.on_main = [this](std::function<void()> task) {
      main_.push_back(std::move(task));
    };
    d.log = [this](std::string_view m) { logged_.emplace_back(m); };
  }
  ~SetupTest() override {
    Setup::deps() = saved_;
    Setup::Reset();
  }

  // Runs the queued background work, then what it handed to main.
  void RunQueued() {
    auto background = std::move(background_);
    background_.clear();
    for (auto& task : background) task();
    auto main = std::move(main_);
    main_.clear();
    for (auto& task : main) task();
  }

  // The state object, after the queued work ran.
  js::Object State() {
    std::optional<js::Object> got;
    Setup::State([&](js::Object state) { got = std::move(state); });
    if (!got) RunQueued();
    EXPECT_TRUE(got);
    return got.value_or(js::NewObject());
  }

  testkit::TempDir home_;
  testkit::ScopedEnv env_{"HOME", home_.path()};
  Setup::Deps saved_;
  bool accessibility_ = false, screen_ = false, named_window_ = false;
  platform::AudioAuth mic_ = platform::AudioAuth::kNotDetermined;
  std::vector<Session> sessions_;
  int64_t browsers_ = 0;
  std::string listing_;
  int listings_ = 0;
  std::vector<bool> dots_;
  std::vector<std::string> events_, logged_;
  std::vector<std::function<void()>> background_, main_;
  Setup::Clock::time_point now_{seconds(5000)};
};

TEST_F(SetupTest, DueAndTheDot) {
  struct Case {
    const char* name;
    bool accessibility, screen;
    const char* marks;  // the stored "setup" default, JSON
    bool due, dot;
  };
  const Case cases[] = {
      {"a fresh install", false, false, nullptr, true, true},
      {"all granted and a pick made", true, true, R"({"pick":true})", false,
       false},
      {"all granted, no pick yet", true, true, R"({"pick":false})", true, true},
      {"screen recording missing", true, false, R"({"pick":true})", true, true},
      {"hidden with permissions missing", false, false, R"({"hidden":true})",
       false, false},
      {"a malformed default reads as no marks", true, true, R"({"pick":1})",
       true, true},
      {"not an object", true, true, R"("pick")", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    accessibility_ = c.accessibility;
    screen_ = c.screen;
    platform::DefaultsSet("setup", c.marks ? *js::Parse(c.marks) : js::Value());
    EXPECT_EQ(Setup::Due(), c.due);
    dots_.clear();
    Setup::Badge();
    EXPECT_EQ(dots_, std::vector<bool>{c.dot});
  }
}

TEST_F(SetupTest, AScreenToResumeKeepsSetupDueOnce) {
  platform::DefaultsSet("setup", *js::Parse(R"({"hidden":true})"));
  platform::DefaultsSet("setup_resume", js::Value(3.0));
  EXPECT_TRUE(Setup::Due());
  EXPECT_EQ(logged_, std::vector<std::string>{
                         "setup: back to screen 3 after the restart"});
  EXPECT_TRUE(platform::DefaultsGet("setup_resume").IsUndefined());
  EXPECT_EQ(State().Get("at").AsNumber(), 3);
  // The dot pays it no heed.
  EXPECT_FALSE(Setup::DotShows());
  // The setup window closed.
  Setup::ResumeAt().reset();
  EXPECT_FALSE(Setup::Due());
  EXPECT_FALSE(State().Has("at"));
  EXPECT_EQ(logged_.size(), 1u);
}

TEST_F(SetupTest, MarksWriteAndLogOnlyChanges) {
  Setup::Mark("pick", true);
  Setup::Mark("pick", true);
  EXPECT_EQ(logged_, std::vector<std::string>{"setup: pick done"});
  EXPECT_EQ(dots_.size(), 1u);
  EXPECT_EQ(js::Stringify(platform::DefaultsGet("setup")), R"({"pick":true})");
  Setup::Mark("chrome", true);
  Setup::Mark("chrome", false);
  EXPECT_EQ(logged_.back(), "setup: chrome cleared");
  EXPECT_EQ(dots_.size(), 1u);  // only hidden and pick recompute it
  Setup::Mark("hidden", true);
  EXPECT_EQ(dots_, (std::vector<bool>{true, false}));
  EXPECT_EQ(js::Stringify(platform::DefaultsGet("setup")),
            R"({"pick":true,"chrome":false,"hidden":true})");
}

TEST_F(SetupTest, CountingAgentProcesses) {
  struct Case {
    const char* listing;
    std::map<std::string, int> want;
  };
  const Case cases[] = {
      {"node /opt/homebrew/bin/claude --resume\n", {{"claude", 1}}},
      {"/usr/local/bin/opencode\n", {{"opencode", 1}}},
      {"vim notes.txt\n", {}},
      {"/usr/bin/env node /usr/local/bin/pi\n", {{"pi", 1}}},
      {"/usr/bin/env node --x /usr/local/bin/pi\n", {}},  // fourth word
      {"  claude   \n\nclaude.js\n/bin/zsh\n", {{"claude", 2}}},
      {"/trailing/slash/claude/ x\n", {{"claude", 1}}},
      {"", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Setup::Count(c.listing), c.want) << c.listing;
  }
}

TEST_F(SetupTest, TheStateObject) {
  accessibility_ = true;
  mic_ = platform::AudioAuth::kDenied;
  browsers_ = 1;
  sessions_ = {{"s_1", "claude · app", "claude"}, {"s_2", "x", std::nullopt}};
  listing_ = "claude\nnode /bin/claude\n";
  const js::Object state = State();
  EXPECT_EQ(
      js::Stringify(js::Value(state)),
      R"({"accessibility":true,"screen":false,"screenSwitchedOn":false,)"
      R"("microphone":false,"microphoneDenied":true,"chromium":true,)"
      R"("chrome":true,"agent":true,"pick":false,)"
      R"("sessions":[{"label":"claude · app","harness":"claude"},{"label":"x","harness":""}],)"
      R"("toRestart":{"claude":1,"opencode":0,"pi":0},"hidden":false})");
  EXPECT_EQ(listings_, 1);

  // One second later the counts are reused, at once; three seconds after
  // the listing a new one runs.
  listing_ = "";
  sessions_ = {{"s_1", "a", "claude"}, {"s_2", "b", "claude"}};
  now_ += seconds(1);
  bool at_once = false;
  Setup::State([&](js::Object s) {
    at_once = true;
    EXPECT_EQ(js::Stringify(s.Get("toRestart")),
              R"({"claude":0,"opencode":0,"pi":0})");
  });
  EXPECT_TRUE(at_once);
  EXPECT_EQ(listings_, 1);
  now_ += seconds(2);
  State();
  EXPECT_EQ(listings_, 2);
}

TEST_F(SetupTest, ScreenSwitchClosesTheAlertOnce) {
  named_window_ = true;
  listing_ = "";
  EXPECT_TRUE(State().Get("screenSwitchedOn").AsBool());
  now_ += seconds(10);
  EXPECT_TRUE(State().Get("screenSwitchedOn").AsBool());
  EXPECT_EQ(events_,
            std::vector<std::string>{
                "start /usr/bin/pkill [-f] [universalAccessAuthWarn]"});
  screen_ = true;
  named_window_ = false;
  now_ += seconds(10);
  EXPECT_TRUE(State().Get("screenSwitchedOn").AsBool());
}

// Another application's window shows its name only once Screen Recording
// is on; this app's own windows and the system's do not tell.
TEST(SetupScreenSwitch, ANamedWindowOfAnotherApplication) {
  using platform::WindowEntry;
  auto window = [](std::optional<pid_t> pid, std::optional<std::string> owner,
                   std::optional<std::string> name) {
    WindowEntry w;
    w.pid = pid;
    w.owner = std::move(owner);
    w.name = std::move(name);
    return w;
  };
  struct Case {
    std::vector<WindowEntry> windows;
    bool named;
  };
  const Case cases[] = {
      {{}, false},
      {{window(77, "Safari", "Start Page")}, true},
      {{window(77, "Safari", "")}, false},
      {{window(77, "Safari", std::nullopt)}, false},
      {{window(4242, "Kestrine", "Get started")}, false},  // our own
      {{window(std::nullopt, "Safari", "Start Page")}, false},
      {{window(77, std::nullopt, "Start Page")}, false},
      {{window(1, "Window Server", "Menubar"), window(2, "Dock", "Dock"),
        window(3, "Control Center", "BentoBox"),
        window(4, "SystemUIServer", "Clock")},
       false},
      {{window(3, "Control Center", "BentoBox"), window(5, "Notes", "Notes")},
       true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Setup::AnotherNamedWindow(c.windows, 4242), c.named)
        << c.windows.size() << " windows";
  }
}

TEST_F(SetupTest, PermissionStepsRelaunchAndTip) {
  mic_ = platform::AudioAuth::kDenied;
  int done = 0;
  Setup::GrantMic([&] { ++done; });
  EXPECT_EQ(done, 1);
  EXPECT_EQ(logged_, std::vector<std::string>{"setup: mic pressed (refused)"});
  EXPECT_EQ(events_,
            std::vector<std::string>{"open "
                                     "x-apple.systempreferences:com.apple."
                                     "preference.security?Privacy_Microphone"});

  logged_.clear();
  events_.clear();
  mic_ = platform::AudioAuth::kAuthorized;
  Setup::GrantMic([&] { ++done; });
  EXPECT_EQ(done, 2);
  EXPECT_EQ(logged_, (std::vector<std::string>{"setup: mic pressed (allowed)",
                                               "setup: mic answered allowed"}));
  EXPECT_EQ(events_, (std::vector<std::string>{"ask mic", "prepare mic"}));

  events_.clear();
  Setup::GrantAccessibility();
  EXPECT_EQ(events_, (std::vector<std::string>{
                         "prompt",
                         "open "
                         "x-apple.systempreferences:com.apple.preference."
                         "security?Privacy_Accessibility"}));

  events_.clear();
  Setup::ShowTip();
  EXPECT_EQ(events_, std::vector<std::string>{
                         "tip [Kestrine lives up here.] [Hold ⌥ anywhere to "
                         "pick, ⌃⌥ to narrate.] 7000 ms"});
}

TEST_F(SetupTest, TheRelaunchOpensTheAppOnceItsProcessHasEnded) {
  // The quitting app: a process that ends by itself a moment later and is
  // reaped at once, as the system reaps an app (a zombie still counts).
  Subprocess app = testkit::StartBash("exec sleep 1");
  std::thread reaper([&] { app.Wait(); });
  const std::string pid = std::to_string(app.pid());
  // `open` notes what it opens, and whether the app was still there.
  testkit::TempDir tmp;
  const std::string opened = tmp.Sub("opened");
  const std::string open = tmp.Write(
      "bin/open", "#!/bin/sh\nif kill -0 " + pid +
                      " 2>/dev/null; then s=running; else s=gone; fi\n"
                      "printf '%s %s\\n' \"$1\" $s >> '" +
                      opened + "'\n");
  ASSERT_EQ(chmod(open.c_str(), 0755), 0);
  RunOptions run;
  Setup::deps().start = [&](const std::string& path,
                            const std::vector<std::string>& args) {
    run.argv = {path};
    run.argv.insert(run.argv.end(), args.begin(), args.end());
  };
  Setup::deps().pid = [&] { return app.pid(); };

  Setup::OpenAgain(0);
  ASSERT_EQ(run.argv.size(), 6u);
  EXPECT_EQ(run.argv[0], "/bin/sh");
  const char* path = std::getenv("PATH");
  run.set_env = {
      {"PATH", tmp.Sub("bin") + ":" + (path ? path : "/usr/bin:/bin")}};
  run.timeout = seconds(30);
  Result<ProcessResult> ran = RunProcess(run);
  reaper.join();
  ASSERT_TRUE(ran && ran->ok()) << (ran ? ran->err : ran.error().message());
  EXPECT_EQ(ReadFile(opened).value_or(""), "/Applications/Kestrine.app gone\n");
}

}  // namespace
}  // namespace kst::mac
