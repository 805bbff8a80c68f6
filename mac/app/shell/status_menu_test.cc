#include "mac/app/shell/status_menu.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "js/json.h"
#include "mac/app/test_menu.h"
#include "mac/platform/headless/driver.h"
#include "testkit/testkit.h"

namespace kst::mac {
namespace {

using ::testing::ElementsAre;

TEST(StatusMenu, HubLine) {
  struct Case {
    bool connected;
    size_t sessions;
    std::string want;
  } cases[] = {
      {true, 0, "Hub running · 0 agent sessions"},
      {true, 1, "Hub running · 1 agent session"},
      {true, 3, "Hub running · 3 agent sessions"},
      {false, 2, "Hub not running (starting…)"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(HubLine(c.connected, c.sessions), c.want);
}

TEST(StatusMenu, WithoutAccessibilityOrTheHub) {
  StatusMenuState s;
  s.mic = platform::AudioAuth::kNotDetermined;
  EXPECT_THAT(
      MenuLines(StatusMenuItems(s)),
      ElementsAre(
          "Open Kestrine  ⌥⇧S -> openModule", "Get started… -> openSetup",
          "---", "[Picking needs Accessibility]",
          "[Hub not running (starting…)]", "---",
          "Grant Accessibility… -> grantAX",
          "Allow screenshots (Screen Recording)… -> grantCapture", "---",
          "Check for Updates… -> checkForUpdates", "Quit Kestrine -> quit"));
}

TEST(StatusMenu, EverythingGrantedWithRoutesAndABrowser) {
  StatusMenuState s;
  s.tap = true;
  s.keys.pick = kOption;
  s.keys.narrate = kControl | kOption;
  s.hub_connected = true;
  s.sessions = {{"s1", "claude · web", "claude"}};
  s.browsers = 1;
  s.screen_recording = true;
  s.mic = platform::AudioAuth::kAuthorized;
  s.routes = {
      {"com.b.gone", "s9"}, {"com.a.notes", "clipboard"}, {"com.c.code", "s1"}};
  s.app_name = [](const std::string& id) -> std::optional<std::string> {
    if (id == "com.a.notes") return "Notes.app";
    if (id == "com.c.code") return "Code";
    return std::nullopt;
  };
  EXPECT_THAT(
      MenuLines(StatusMenuItems(s)),
      ElementsAre(
          "Open Kestrine  ⌥⇧S -> openModule", "Get started… -> openSetup",
          "---", "[Hold ⌥ and click anything to pick it]",
          "[Hold ⌃⌥ to talk while you click (narrate)]",
          "[Hub running · 1 agent session]",
          "[Chrome web pages: picked by the extension]", "---",
          "[Apps → sessions]",
          "  Notes → Clipboard  (click to forget) -> forget com.a.notes",
          "  com.b.gone → (session gone)  (click to forget) -> forget "
          "com.b.gone",
          "  Code → claude · web  (click to forget) -> forget com.c.code",
          "---", "Check for Updates… -> checkForUpdates",
          "Quit Kestrine -> quit"));
}

TEST(StatusMenu, MicrophoneItemOnlyWhenRefused) {
  struct Case {
    platform::AudioAuth mic;
    bool shown;
  } cases[] = {{platform::AudioAuth::kNotDetermined, false},
               {platform::AudioAuth::kAuthorized, false},
               {platform::AudioAuth::kDenied, true},
               {platform::AudioAuth::kRestricted, true}};
  for (const Case& c : cases) {
    StatusMenuState s;
    s.tap = true;
    s.screen_recording = true;
    s.mic = c.mic;
    bool shown = false;
    for (const auto& item : StatusMenuItems(s)) {
      if (item.title == "Allow microphone…") shown = item.action == kGrantMic;
    }
    EXPECT_EQ(shown, c.shown);
  }
}

TEST(StatusMenu, MarkSvg) {
  testkit::TempDir tmp;
  struct Case {
    std::string file;  // icons.json; "" when missing
    std::optional<std::string> want;
  } cases[] = {
      {R"({"mark":"<svg width=\"16\"><path fill=\"currentColor\"/><svg a=\"currentColor\"/></svg>"})",
       R"(<svg xmlns="http://www.w3.org/2000/svg" width="16"><path fill="#000"/><svg xmlns="http://www.w3.org/2000/svg" a="#000"/></svg>)"},
      {"", std::nullopt},
      {"not json", std::nullopt},
      {"[1]", std::nullopt},
      {R"({"mark":3})", std::nullopt},
      {R"({"check":"<svg/>"})", std::nullopt},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string dir = "r" + std::to_string(n++);
    if (!c.file.empty()) tmp.Write(dir + "/icons.json", c.file);
    EXPECT_EQ(MarkSvg(tmp.Sub(dir)), c.want) << c.file;
  }
  EXPECT_EQ(MarkSvg(""), std::nullopt);
}

TEST(StatusMenu, WhichClicksOpenTheMenu) {
  struct Case {
    bool right;
    ModifierFlags mods;
    bool menu;
  } cases[] = {{false, 0, false},      {true, 0, true},
               {false, kOption, true}, {false, kControl, true},
               {false, kShift, false}, {false, kCommand, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(ClickOpensMenu(c.right, c.mods), c.menu)
        << c.right << " " << c.mods;
  }
}

// The driver's "menu" prints the menu; "menuChoose" sends an item's action.
TEST(StatusMenu, TheDriverOpensAndChooses) {
  std::vector<std::string> effects;
  auto& driver = headless::Driver::Shared();
  driver.SetSink([&](const std::string& line) {
    effects.push_back(line.substr(0, line.find('\n')));
  });
  std::vector<std::string> chosen;
  StatusMenuState s;
  s.tap = true;
  s.screen_recording = true;
  s.hub_connected = true;
  s.routes = {{"com.a", "gone"}};
  platform::SetStatusMenu(
      [&] { return StatusMenuItems(s); },
      [&](const platform::MenuItem& item) {
        chosen.push_back(item.action + " " + item.represented.value_or("-"));
      });
  driver.Feed(js::NewObject("type", "menu"));
  driver.Feed(js::NewObject("type", "menuChoose", "title",
                            "com.a → (session gone)  (click to forget)"));
  driver.Feed(js::NewObject("type", "menuChoose", "title", "Quit Kestrine"));
  driver.Feed(js::NewObject("type", "menuChoose", "title",
                            "Hub running · 0 agent sessions"));
  // Back to standard output, where the driver writes by default.
  headless::Driver::Shared().SetSink([](const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
  });
  ASSERT_EQ(effects.size(), 2u);
  auto menu = js::ParseObject(effects[0]);
  ASSERT_TRUE(menu.has_value());
  const js::Value& items = menu->Get("items");
  ASSERT_TRUE(items.IsArray());
  EXPECT_EQ(
      js::Stringify(items.AsArray()[0]),
      R"({"action":"openModule","enabled":true,"title":"Open Kestrine  ⌥⇧S"})");
  EXPECT_EQ(js::Stringify(items.AsArray()[2]), R"({"separator":true})");
  EXPECT_EQ(js::Stringify(items.AsArray()[5]),
            R"({"enabled":false,"title":"Hub running · 0 agent sessions"})");
  EXPECT_THAT(chosen, ElementsAre("forget com.a", "quit -"));
  EXPECT_EQ(
      effects[1],
      R"({"effect":"menuMissing","title":"Hub running · 0 agent sessions"})");
}

}  // namespace
}  // namespace kst::mac
