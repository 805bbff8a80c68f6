// Black-box tests of Kestrine's start-up: the built app, fed live events
// on its standard input, starting its own kst hub in a short temporary
// home, with a temporary user home for its user defaults and the agents'
// folders.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/file.h"
#include "hubclient/client.h"
#include "hubclient/stream.h"
#include "js/json.h"
#include "mac/app/test_app.h"
#include "testkit/package_root.h"
#include "testkit/testkit.h"

namespace kst::mac {
namespace {

using std::chrono::seconds;
using ::testing::ElementsAre;

class AppLaunchTest : public ::testing::Test {
 protected:
  AppLaunchTest() { Afresh(); }
  // The hubs the app started run on by themselves: they go here.
  ~AppLaunchTest() override {
    for (const std::string& home : homes_) {
      if (auto stream = hubclient::Dial(home + "/hub.sock")) {
        auto client = hubclient::Client::New(std::move(*stream));
        client->Request("shutdown");
      }
      testkit::WaitUntil(
          [&] { return !hubclient::Dial(home + "/hub.sock").has_value(); });
    }
  }

  // A new home and user home for the next app.
  void Afresh() {
    const std::string n = std::to_string(homes_.size());
    homes_.push_back(tmp_.Sub("home" + n));
    user_ = tmp_.Sub("user" + n);
    std::filesystem::create_directories(user_);
  }

  std::string Home() const { return homes_.back(); }
  std::string User() const { return user_; }
  std::string MacLog() const {
    return ReadFile(Home() + "/mac.log").value_or("");
  }
  bool WaitLog(const std::string& words, int n = 1,
               std::chrono::milliseconds limit = seconds(60)) {
    return testkit::WaitUntil([&] { return Lines(MacLog(), words) >= n; },
                              limit);
  }

  // The onboarding marks in the user defaults: {"pick": true} (the first
  // pick made) leaves setup due only while a permission is missing;
  // {"hidden": true} (setup finished) never.
  void Marks(const std::string& marks) {
    tmp_.Write("user" + std::to_string(homes_.size() - 1) +
                   "/Library/Preferences/dev.kestrine.app.json",
               R"({"setup":)" + marks + "}");
  }

  std::unique_ptr<AppProcess> Start(
      const std::string& world_members = "",
      const std::vector<std::pair<std::string, std::optional<std::string>>>&
          env = {}) {
    const std::string world = tmp_.Write(
        "world.json", "{\"liveEvents\": true" +
                          (world_members.empty() ? "" : ", " + world_members) +
                          "}");
    return std::make_unique<AppProcess>(Home(), User(), world, env);
  }

  // The menu's items as lines: "---", "[greyed]", "title -> action".
  static std::vector<std::string> Items(const js::Object& menu) {
    std::vector<std::string> out;
    for (const js::Value& item : menu.Get("items").AsArray()) {
      if (js::Get(item, "separator").AsBool()) {
        out.push_back("---");
      } else if (js::Get(item, "action").IsString()) {
        out.push_back(js::Str(js::Get(item, "title")) + " -> " +
                      js::Str(js::Get(item, "action")));
      } else {
        out.push_back("[" + js::Str(js::Get(item, "title")) + "]");
      }
    }
    return out;
  }

  // Sends the probe or event `type` and returns the effect of that type it
  // gives; null when none came.
  static js::Object Ask(AppProcess& app, const std::string& type) {
    const size_t before = app.All(type).size();
    app.Send(R"({"type": ")" + type + R"("})");
    if (!testkit::WaitUntil([&] { return app.All(type).size() > before; })) {
      return nullptr;
    }
    return app.All(type)[before];
  }

  // Opens the menu until `want` is among its lines; the last menu.
  std::vector<std::string> MenuWith(AppProcess& app, const std::string& want) {
    std::vector<std::string> items;
    testkit::WaitUntil(
        [&] {
          const js::Object menu = Ask(app, "menu");
          if (!menu) return false;
          items = Items(menu);
          for (const std::string& line : items) {
            if (line == want) return true;
          }
          return false;
        },
        seconds(60));
    return items;
  }

  testkit::TempDir tmp_;
  std::vector<std::string> homes_;
  std::string user_;
};

TEST_F(AppLaunchTest, AFullStartLogsTheLaunchLineAndShowsTheMenu) {
  Marks(R"({"pick":true})");
  auto app = Start();
  ASSERT_TRUE(
      WaitLog("launched, accessibility granted, screen recording granted"))
      << MacLog();
  // A developer build leaves updates off, and its menu item says so.
  EXPECT_TRUE(WaitLog("updates: off in this dev build")) << MacLog();

  // The status item shows the mark from icons.json.
  const js::Object item = Ask(*app, "statusItem");
  EXPECT_EQ(item.Get("exists"), js::Value(true));
  EXPECT_EQ(js::Str(item.Get("image")), "svg");
  EXPECT_EQ(js::Str(item.Get("description")), "Kestrine");
  // A menu-bar app: no Dock icon, only an Edit menu of its own.
  EXPECT_EQ(js::Str(app->Wait("activationPolicy").Get("policy")), "accessory");
  const js::Object application = Ask(*app, "application");
  EXPECT_EQ(js::Str(js::Get(application.Get("mainMenu").AsArray()[0], "title")),
            "Edit");

  ASSERT_TRUE(WaitLog("hub: connected, 0 sessions")) << MacLog();
  EXPECT_THAT(MenuWith(*app, "[Hub running · 0 agent sessions]"),
              ElementsAre("Open Kestrine  ⌥⇧S -> openModule",
                          "Get started… -> openSetup", "---",
                          "[Hold ⌥ and click anything to pick it]",
                          "[Hold ⌃⌥ to talk while you click (narrate)]",
                          "[Hub running · 0 agent sessions]", "---", "---",
                          "Check for Updates… -> checkForUpdates",
                          "Quit Kestrine -> quit"));
  // With the hub up and the tap running the icon looks enabled.
  EXPECT_TRUE(testkit::WaitUntil([&] {
    return Ask(*app, "statusItem").Get("disabled") == js::Value(false);
  }));

  app->Send(R"({"type": "menuChoose", "title": "Check for Updates…"})");
  EXPECT_EQ(js::Str(app->Wait("alert").Get("message")),
            "Updates are off in dev builds");
  // A right click, or a click with Option or Control held, opens the
  // menu; a plain click (Shift does not count) opens the drawer.
  for (const char* click :
       {R"({"type": "statusClick", "button": "right"})",
        R"({"type": "statusClick", "modifiers": ["option"]})",
        R"({"type": "statusClick", "modifiers": ["control"]})"}) {
    const int menus = app->Count("menu");
    app->Send(click);
    EXPECT_TRUE(testkit::WaitUntil([&] { return app->Count("menu") > menus; }))
        << click;
  }
  EXPECT_EQ(app->Count("panel"), 0);
  app->Send(R"({"type": "statusClick", "modifiers": ["shift"]})");
  EXPECT_TRUE(app->Wait("panel", [](const js::Object& e) {
    return js::Str(e.Get("name")) == "drawer" &&
           e.Get("visible") == js::Value(true);
  }));
}

TEST_F(AppLaunchTest, GrantingAccessibilityThroughTheDriverStartsThePicker) {
  struct Case {
    const char* name;
    bool setup_done;
    bool prompt;  // the system's Accessibility prompt
  } cases[] = {
      {"first launch: the setup window leads", false, false},
      {"setup finished: the system prompts", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Afresh();
    if (c.setup_done) Marks(R"({"hidden":true})");
    auto app = Start(R"("permissions": {"accessibility": false})");
    ASSERT_TRUE(WaitLog(
        "launched, accessibility not granted, screen recording granted"))
        << MacLog();
    if (!c.setup_done) {
      EXPECT_TRUE(app->Wait("window", [](const js::Object& e) {
        return js::Str(e.Get("name")) == "setup" &&
               e.Get("visible") == js::Value(true);
      }));
    }
    // The menu-bar icon carries onboarding's dot while setup is unfinished.
    EXPECT_EQ(Ask(*app, "statusItem").Get("dot"), js::Value(!c.setup_done));
    if (!c.setup_done) {
      // Closed, the setup window comes back when the app is opened again.
      auto setup_windows = [&](bool visible) {
        int n = 0;
        for (const js::Object& e : app->All("window")) {
          n += js::Str(e.Get("name")) == "setup" &&
               e.Get("visible") == js::Value(visible);
        }
        return n;
      };
      app->Send(R"({"type": "windowClose", "name": "setup"})");
      ASSERT_TRUE(
          testkit::WaitUntil([&] { return setup_windows(false) >= 1; }));
      app->Send(R"({"type": "reopen"})");
      EXPECT_TRUE(testkit::WaitUntil([&] { return setup_windows(true) >= 2; }));
    }
    EXPECT_THAT(MenuWith(*app, "Grant Accessibility… -> grantAX"),
                ::testing::Contains("[Picking needs Accessibility]"));
    EXPECT_EQ(app->Count("accessibilityPrompt"), c.prompt ? 1 : 0);

    app->Send(R"({"type": "permissions", "accessibility": true})");
    ASSERT_TRUE(WaitLog("picker started")) << MacLog();
    const std::vector<std::string> menu =
        MenuWith(*app, "[Hold ⌥ and click anything to pick it]");
    EXPECT_THAT(
        menu,
        ::testing::Not(::testing::Contains("Grant Accessibility… -> grantAX")));
    EXPECT_EQ(Lines(MacLog(), "picker started"), 1);
  }
}

TEST_F(AppLaunchTest, AQuitBySystemSettingsOpensTheAppAgain) {
  Marks(R"({"pick":true})");
  auto app = Start(
      R"("processes": [{"pid": 4242, "name": "System Settings",
                        "bundleId": "com.apple.systempreferences"}])");
  ASSERT_TRUE(WaitLog("launched, ")) << MacLog();
  app->Send(R"({"type": "terminate", "sender": 4242})");
  EXPECT_TRUE(WaitLog("quit by System Settings, opening again")) << MacLog();
  // The app hands the system a program that outlives it...
  const js::Object spawn = app->Wait("spawn", [](const js::Object& e) {
    return js::Str(e.Get("path")) == "/bin/sh";
  });
  ASSERT_TRUE(spawn) << MacLog();
  // ...which, run with `open` noting what it opens, waits for the app's
  // process to be gone and opens the app bundle 1.5 s later.
  app.reset();
  const std::string opened = tmp_.Sub("opened");
  const std::string open = tmp_.Write(
      "bin/open", "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + opened + "\n");
  chmod(open.c_str(), 0755);
  const auto started = std::chrono::steady_clock::now();
  Result<ProcessResult> ran =
      RunSpawned(spawn, {{"PATH", tmp_.Sub("bin") + ":/usr/bin:/bin"}});
  ASSERT_TRUE(ran && ran->ok()) << (ran ? ran->err : ran.error().message());
  EXPECT_GE(std::chrono::steady_clock::now() - started,
            std::chrono::milliseconds(1500));
  EXPECT_EQ(ReadFile(opened).value_or(""), BundleDir() + "\n");
}

TEST_F(AppLaunchTest, ANewPiFolderIsConnectedWithAToast) {
  Marks(R"({"pick":true})");
  // pi gets installed while the app runs: its command appears in a folder
  // on the PATH, and its folder in the user's home.
  const std::string bin = tmp_.Sub("bin");
  std::filesystem::create_directories(bin);
  // The package root the app's kst links pi's extension from.
  testkit::WritePackageRoot(tmp_.Sub("root"));
  auto app =
      Start("", {{"PATH", bin + ":" + GetEnv("PATH").value_or("/usr/bin:/bin")},
                 {"KESTRINE_ROOT", tmp_.Sub("root")}});
  ASSERT_TRUE(WaitLog("agents: watching ~/.claude, ~/.pi, ~/.config/opencode"))
      << MacLog();
  // The launch run has found nothing to connect.
  const js::Object launch = app->Wait("pageScript", [](const js::Object& e) {
    return js::Str(e.Get("script")).find("\"type\":\"agents\"") !=
           std::string::npos;
  });
  ASSERT_TRUE(launch);
  EXPECT_EQ(app->Count("toast"), 0);

  const std::string pi = tmp_.Write("bin/pi", "#!/bin/sh\nexit 0\n");
  chmod(pi.c_str(), 0755);
  std::filesystem::create_directories(User() + "/.pi");
  // A change soon after the launch run waits until 20 s after it started.
  const js::Object toast =
      app->Wait("toast", [](const js::Object&) { return true; }, seconds(90));
  EXPECT_EQ(
      js::Stringify(toast),
      R"({"effect":"toast","text":"Kestrine connected to pi. New sessions will have it."})");
  EXPECT_EQ(
      Lines(MacLog(), "agents (folder changed): connected pi, re-pointed -"), 1)
      << MacLog();
  EXPECT_EQ(
      std::filesystem::read_symlink(User() + "/.pi/agent/extensions/kestrine"),
      tmp_.Sub("root") + "/pi-extension");
}

}  // namespace
}  // namespace kst::mac
