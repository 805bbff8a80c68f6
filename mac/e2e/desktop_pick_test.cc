// A desktop pick from end to end: the user holds the pick chord over a
// button of another app and clicks it; the agent that follows its session
// with `kst watch` sees the pick.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "e2e/hub_process.h"
#include "e2e/watch_process.h"
#include "js/json.h"
#include "mac/app/test_app.h"
#include "mac/e2e/test_desktop.h"
#include "testkit/testkit.h"

namespace kst::mac {
namespace {

TEST_F(DesktopTest, APickReachesTheAgentWatchingItsSession) {
  e2e::HubProcess hub(Home());
  ASSERT_TRUE(hub.WaitListening()) << hub.Log();
  Agent agent = AddAgent(hub, "shop");
  e2e::Watch watch = e2e::StartWatch(Home(), agent.pid);
  ASSERT_EQ(js::Get(watch.Next(), "type"), js::Value("session"))
      << (watch.lines.empty() ? "" : watch.lines.back());

  auto app = StartApp();
  ASSERT_TRUE(WaitMacLog("hub: connected, 1 session")) << MacLog();
  ASSERT_TRUE(WaitMacLog("picker started")) << MacLog();
  ClickNotesButton(*app, 1);

  // The watch sees the pick as the hub stored it: the button of the notes
  // app, with its screenshot.
  const js::Value picked = watch.Next();
  ASSERT_EQ(js::Get(picked, "type"), js::Value("picked"))
      << (watch.lines.empty() ? "" : watch.lines.back());
  EXPECT_EQ(js::Get(picked, "session"), js::Value(agent.session));
  const js::Value& pick = js::Get(picked, "picked");
  EXPECT_EQ(js::Get(pick, "id"), js::Value("kst_1")) << js::Stringify(pick);
  EXPECT_EQ(js::Get(pick, "tag"), js::Value("button"));
  EXPECT_EQ(js::Get(pick, "name"), js::Value("Save list"));
  const js::Value pending = watch.Next();
  EXPECT_EQ(js::Get(pending, "type"), js::Value("pending"));
  EXPECT_EQ(js::Get(pending, "picks"), js::Value(js::Array{pick}));
  EXPECT_TRUE(std::filesystem::exists(Home() + "/shots/kst_1.png"));

  // The user is told where it went.
  EXPECT_EQ(
      js::Stringify(app->Wait(
          "toast", [](const js::Object&) { return true; }, kRoadWait)),
      R"({"effect":"toast","harness":"claude","id":"kst_1","label":"claude · shop","lead":"sent to ","tag":"button"})");
}

}  // namespace
}  // namespace kst::mac
