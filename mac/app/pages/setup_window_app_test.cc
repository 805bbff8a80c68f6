// Black-box test of the first run: the built Kestrine.app with fresh user
// defaults against a real `kst hub`, fed the user's keys, clicks and the
// setup page's requests as live events.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "base/file.h"
#include "e2e/hub_process.h"
#include "js/json.h"
#include "mac/app/test_app.h"
#include "testkit/testkit.h"

namespace kst::mac {
namespace {

// The app runs as process 4242; its setup window, 1100 × 720 in the middle
// of the one display, shows a button the user can practise on.
constexpr const char* kFirstRun = R"({
  "liveEvents": true,
  "self": {"pid": 4242},
  "screens": [{"x": 0, "y": 0, "w": 1920, "h": 1080, "fill": "#202020"}],
  "pointer": {"x": 100, "y": 100},
  "processes": [{"pid": 4242, "name": "Kestrine", "bundleId": "dev.kestrine.app"}],
  "accessibility": [
    {"pid": 4242, "children": [
      {"AXRole": "AXWindow", "AXTitle": "Get started with Kestrine",
       "frame": {"x": 410, "y": 180, "w": 1100, "h": 720}, "children": [
        {"AXRole": "AXButton", "AXTitle": "Pick me",
         "frame": {"x": 500, "y": 300, "w": 120, "h": 40}}]}]}
  ]
})";

// Whether an effect is a script the setup page ran that hands it an event
// of `type`.
auto SetupEvent(const std::string& type) {
  return [type](const js::Object& e) {
    const std::string script = js::Str(e.Get("script"));
    return js::Str(e.Get("page")) == "setup" &&
           script.starts_with("window.hostEvent && hostEvent(") &&
           script.find(R"("type":")" + type + "\"") != std::string::npos;
  };
}

TEST(SetupWindowAppTest, AFirstRunShowsSetupTakesAPracticePickAndFinishes) {
  testkit::TempDir tmp;
  const std::string home = tmp.Sub("home");
  std::filesystem::create_directories(tmp.Sub("user"));
  e2e::HubProcess hub(home);
  ASSERT_TRUE(hub.WaitListening()) << hub.Log();
  auto mac_log = [&] { return ReadFile(home + "/mac.log").value_or(""); };

  const auto launched = std::chrono::steady_clock::now();
  AppProcess app(home, tmp.Sub("user"), tmp.Write("world.json", kFirstRun));
  // Half a second after launch, the setup window, with the app in the
  // Dock while it is open.
  const js::Object shown = app.Wait("window", [](const js::Object& e) {
    return js::Str(e.Get("name")) == "setup" &&
           e.Get("visible") == js::Value(true);
  });
  ASSERT_TRUE(shown) << mac_log();
  EXPECT_GE(std::chrono::steady_clock::now() - launched,
            std::chrono::milliseconds(500));
  EXPECT_EQ(js::Str(shown.Get("title")), "Get started with Kestrine");
  EXPECT_EQ(js::Stringify(shown.Get("frame")),
            R"({"h":720,"w":1100,"x":410,"y":180})");
  EXPECT_TRUE(app.Wait("activationPolicy", [](const js::Object& e) {
    return js::Str(e.Get("policy")) == "regular";
  }));
  // Its page comes from the bundle over the private scheme.
  EXPECT_TRUE(app.Wait("pageLoad", [](const js::Object& e) {
    return js::Str(e.Get("page")) == "setup" &&
           js::Str(e.Get("url")) == "kestrine-setup://app/setup.html";
  }));
  app.Send(
      R"({"type": "pageFetch", "page": "setup", "url": "kestrine-setup://app/setup.html"})");
  const js::Object fetched = app.Wait("pageFetched");
  EXPECT_EQ(fetched.Get("status"), js::Value(200)) << js::Stringify(fetched);
  EXPECT_NE(js::Str(fetched.Get("body")).find("Get started"),
            std::string::npos);
  ASSERT_TRUE(testkit::WaitUntil([&] {
    return Lines(mac_log(), "picker started") == 1;
  })) << mac_log();

  // A practice pick: Option held over the page's button, a click.
  app.Send(R"({"type": "mouseMove", "x": 560, "y": 320})");
  app.Send(R"({"type": "flags", "modifiers": ["option"]})");
  // Option reaches the page as held modifiers.
  EXPECT_TRUE(app.Wait("pageScript", SetupEvent("mods")));
  const js::Object highlight = app.Wait("highlight");
  ASSERT_TRUE(highlight) << mac_log();
  EXPECT_EQ(js::Stringify(highlight.Get("rect")),
            R"({"h":40,"w":120,"x":500,"y":300})");
  app.Send(R"({"type": "mouseDown"})");
  app.Send(R"({"type": "mouseUp"})");
  app.Send(R"({"type": "flags", "modifiers": []})");

  // The page hears what was picked, where in the window, then where it went.
  const js::Object pick = app.Wait("pageScript", SetupEvent("pick"));
  ASSERT_TRUE(pick) << mac_log();
  const std::string pick_script = js::Str(pick.Get("script"));
  EXPECT_NE(pick_script.find(R"("role":"AXButton")"), std::string::npos)
      << pick_script;
  EXPECT_NE(pick_script.find(R"("rect":{"x":90,"y":120,"w":120,"h":40})"),
            std::string::npos)
      << pick_script;
  const js::Object sent = app.Wait("pageScript", SetupEvent("pick_sent"));
  ASSERT_TRUE(sent) << mac_log() << hub.Log();
  EXPECT_NE(js::Str(sent.Get("script"))
                .find(R"("label":"Clipboard","clipboard":true)"),
            std::string::npos)
      << js::Str(sent.Get("script"));
  EXPECT_EQ(Lines(mac_log(), "pick button \"Pick me\" on the setup window"), 1)
      << mac_log();
  EXPECT_TRUE(testkit::WaitUntil([&] {
    return Lines(mac_log(), "setup: pick done") == 1;
  })) << mac_log();

  // The page's last screen finishes setup: the window closes, the app
  // leaves the Dock, and the tip points at the menu-bar icon.
  app.Send(
      R"({"type": "pagePost", "page": "setup", )"
      R"("body": {"id": 9, "op": "app:setup_do", "payload": {"step": "done"}}})");
  EXPECT_TRUE(app.Wait("window", [](const js::Object& e) {
    return js::Str(e.Get("name")) == "setup" &&
           e.Get("visible") == js::Value(false);
  })) << mac_log();
  EXPECT_TRUE(app.Wait("activationPolicy", [](const js::Object& e) {
    return js::Str(e.Get("policy")) == "accessory";
  }));
  const js::Object tip = app.Wait("tip");
  ASSERT_TRUE(tip) << mac_log();
  EXPECT_EQ(js::Str(tip.Get("title")), "Kestrine lives up here.");
  EXPECT_EQ(js::Str(tip.Get("text")),
            "Hold ⌥ anywhere to pick, ⌃⌥ to narrate.");
  EXPECT_EQ(tip.Get("closeAfterMs"), js::Value(7000));
  EXPECT_EQ(Lines(mac_log(), "setup: hidden done"), 1) << mac_log();
  EXPECT_EQ(app.Count("window"), 2);
}

// Screen Recording switched on in System Settings but not yet in force:
// another application's window shows its name, the setup page hears that
// only a relaunch is missing, and the system's alert is closed, once.
TEST(SetupWindowAppTest, AScreenRecordingSwitchWaitingForARelaunchIsSeen) {
  testkit::TempDir tmp;
  const std::string home = tmp.Sub("home");
  std::filesystem::create_directories(tmp.Sub("user"));
  e2e::HubProcess hub(home);
  ASSERT_TRUE(hub.WaitListening()) << hub.Log();
  std::string world = kFirstRun;
  world.insert(world.find(R"("screens")"),
               R"("permissions": {"screenRecording": false},
  "windows": [{"number": 31, "pid": 77, "layer": 0, "alpha": 1,
               "owner": "Safari", "name": "Start Page",
               "bounds": {"x": 0, "y": 25, "w": 800, "h": 600}}],
  )");
  AppProcess app(home, tmp.Sub("user"), tmp.Write("world.json", world));
  ASSERT_TRUE(app.Wait("pageLoad", [](const js::Object& e) {
    return js::Str(e.Get("page")) == "setup";
  }));
  auto reply = [](int id) {
    return [id](const js::Object& e) {
      return js::Str(e.Get("script"))
          .starts_with("hostReply(" + std::to_string(id) + ", null, ");
    };
  };
  for (int id : {3, 4}) {
    app.Send(R"({"type": "pagePost", "page": "setup", "body": {"id": )" +
             std::to_string(id) + R"(, "op": "app:setup"}})");
    const js::Object state = app.Wait("pageScript", reply(id));
    ASSERT_TRUE(state);
    const std::string script = js::Str(state.Get("script"));
    EXPECT_NE(script.find(R"("screen":false,"screenSwitchedOn":true)"),
              std::string::npos)
        << script;
  }
  // The alert is closed by its process's name, and only the first time.
  const std::vector<js::Object> spawned = app.All("spawn");
  ASSERT_EQ(spawned.size(), 1u);
  EXPECT_EQ(js::Stringify(js::Value(spawned[0])),
            R"({"args":["-f","universalAccessAuthWarn"],"effect":"spawn",)"
            R"("path":"/usr/bin/pkill"})");
}

TEST(SetupWindowAppTest, ANarrationHeldOverTheSetupWindowIsAPractice) {
  testkit::TempDir tmp;
  const std::string home = tmp.Sub("home");
  std::filesystem::create_directories(tmp.Sub("user"));
  e2e::HubProcess hub(home);
  ASSERT_TRUE(hub.WaitListening()) << hub.Log();
  AppProcess app(home, tmp.Sub("user"), tmp.Write("world.json", kFirstRun));
  ASSERT_TRUE(app.Wait("window", [](const js::Object& e) {
    return js::Str(e.Get("name")) == "setup" &&
           e.Get("visible") == js::Value(true);
  }));
  ASSERT_TRUE(testkit::WaitUntil([&] {
    return Lines(ReadFile(home + "/mac.log").value_or(""), "picker started") ==
           1;
  }));

  app.Send(R"({"type": "mouseMove", "x": 560, "y": 320})");
  app.Send(R"({"type": "flags", "modifiers": ["control", "option"]})");
  // The page sees both keys held and hears the narration listen, as a
  // practice; the hub opens a practice run.
  EXPECT_TRUE(app.Wait("pageScript", [](const js::Object& e) {
    return SetupEvent("mods")(e) &&
           js::Str(e.Get("script")).find(R"("ctrl":true,"alt":true)") !=
               std::string::npos;
  }));
  const js::Object listening = app.Wait("pageScript", SetupEvent("narrate"));
  ASSERT_TRUE(listening);
  EXPECT_NE(
      js::Str(listening.Get("script"))
          .find(R"({"type":"narrate","state":"listening","practice":true})"),
      std::string::npos)
      << js::Str(listening.Get("script"));
  EXPECT_TRUE(testkit::WaitUntil([&] {
    return hub.Log().find("started (practice)") != std::string::npos;
  })) << hub.Log();
  app.Send(R"({"type": "flags", "modifiers": []})");
}

}  // namespace
}  // namespace kst::mac
