// Black-box tests of the settings and the saved shares: the real `kst hub`
// in a temporary home, with a fake menu-bar app and browser.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/file.h"
#include "e2e/hub_process.h"
#include "js/json.h"
#include "testkit/testkit.h"

namespace kst::e2e {
namespace {

TEST(SettingsDaemonTest, ASettingIsStoredAndPushedToTheApp) {
  testkit::TempDir home;
  HubProcess hub(home.path());
  ASSERT_TRUE(hub.WaitListening()) << hub.Log();
  auto desktop = hub.Connect();
  Ask(*desktop, R"({"id":1,"op":"hello","role":"desktop"})");
  auto page = hub.Connect();

  EXPECT_EQ(js::Stringify(Ask(
                *page, R"({"id":1,"op":"settings_set","patch":{"local":true}})")),
            R"({"local":true})");
  EXPECT_EQ(ReadFile(home.Sub("settings.json")).value_or(""), R"({"local":true})");
  EXPECT_EQ(js::Stringify(desktop->ReadUntil("type", "settings")),
            R"({"type":"settings","settings":{"local":true}})");
}

TEST(SavesDaemonTest, AChangeIsWrittenASecondLaterOrOnTheWayOut) {
  testkit::TempDir home;
  {
    HubProcess hub(home.path());
    ASSERT_TRUE(hub.WaitListening()) << hub.Log();
    auto page = hub.Connect();
    EXPECT_EQ(Ask(*page, R"({"id":1,"op":"saves_put","save":{"id":"s1","status":"done"}})"),
              js::Value(true));
    EXPECT_TRUE(testkit::WaitUntil(
        [&] { return std::filesystem::exists(home.Sub("saves.json")); }));
    EXPECT_EQ(ReadFile(home.Sub("saves.json")).value_or(""),
              R"([{"id":"s1","status":"done"}])");

    // Stopped right after a change: the change is written on the way out.
    EXPECT_EQ(Ask(*page, R"({"id":2,"op":"saves_put","save":{"id":"s2"}})"),
              js::Value(true));
    testkit::KstOptions options;
    options.home = home.path();
    ProcessResult stop = testkit::RunKst({"stop"}, options);
    EXPECT_EQ(stop.exit_code, 0) << stop.err;
    ASSERT_TRUE(hub.WaitExit().has_value());
  }
  EXPECT_EQ(ReadFile(home.Sub("saves.json")).value_or(""),
            R"([{"id":"s2"},{"id":"s1","status":"done"}])");

  // The next hub starts from the file.
  HubProcess again(home.path());
  ASSERT_TRUE(again.WaitListening()) << again.Log();
  auto page = again.Connect();
  EXPECT_EQ(js::Stringify(Ask(*page, R"({"id":1,"op":"saves_list"})")),
            R"({"saves":[{"id":"s2"},{"id":"s1","status":"done"}]})");
}

}  // namespace
}  // namespace kst::e2e
