// The app keeps a hub of its own version running, from end to end: a hub
// killed while a pick waits for its answer, and a hub of an older version
// found at launch, are each followed by a hub the app starts from its
// bundle, to which the next pick goes.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>

#include "base/file.h"
#include "e2e/hub_process.h"
#include "e2e/watch_process.h"
#include "js/json.h"
#include "mac/app/test_app.h"
#include "mac/e2e/test_desktop.h"
#include "testkit/line_client.h"
#include "testkit/testkit.h"

namespace kst::mac {
namespace {

// What `hello` on the hub at `socket` answers; undefined when none answers.
js::Value Hello(const std::string& socket) {
  auto client = testkit::LineClient::Dial(socket);
  if (!client) return js::Value();
  return e2e::Ask(*client, R"({"id":1,"op":"hello"})");
}

TEST_F(DesktopTest, AHubKilledMidPickFailsThatPickAndTheAppBringsAnotherUp) {
  auto hub = std::make_unique<e2e::HubProcess>(Home());
  ASSERT_TRUE(hub->WaitListening()) << hub->Log();
  Agent agent = AddAgent(*hub, "shop");
  // The agent follows its session across hubs: its watch registers the
  // session again with whichever hub answers next.
  e2e::Watch watch = e2e::StartWatch(Home(), agent.pid);
  ASSERT_EQ(js::Get(watch.Next(), "type"), js::Value("session"));

  auto app = StartApp();
  ASSERT_TRUE(WaitMacLog("hub: connected, 1 session")) << MacLog();
  ASSERT_TRUE(WaitMacLog("picker started")) << MacLog();

  // The hub stops answering, a pick goes out, and the hub dies under it.
  hub->Signal(SIGSTOP);
  ClickNotesButton(*app, 1);
  ASSERT_TRUE(testkit::WaitUntil(
      [&] { return LinkState(*app).Get("pendingPicks") == js::Value(1); },
      kRoadWait))
      << MacLog();
  hub->Signal(SIGKILL);
  ASSERT_TRUE(hub->WaitExit(kRoadWait).has_value());
  hub.reset();

  // The pick fails with the connection, and says so; nothing waits for it.
  EXPECT_EQ(js::Stringify(app->Wait(
                "toast", [](const js::Object&) { return true; }, kRoadWait)),
            R"({"effect":"toast","error":"hub connection closed"})");
  // The app starts a hub from its bundle and links to it again; the
  // agent's watch brings its session back.
  ASSERT_TRUE(WaitHubLog("mac app connected d", 2)) << HubLog() << MacLog();
  ASSERT_TRUE(testkit::WaitUntil(
      [&] {
        const js::Object state = LinkState(*app);
        return state.Get("connected") == js::Value(true) &&
               state.Get("sessions").IsArray() &&
               state.Get("sessions").AsArray().size() == 1;
      },
      kRoadWait))
      << MacLog();
  EXPECT_EQ(Lines(MacLog(), "hub: started (bundled kst "), 1) << MacLog();
  EXPECT_EQ(LinkState(*app).Get("pendingPicks"), js::Value(0));

  // The next pick reaches the agent through the new hub, which numbers
  // its picks afresh: the lost one was never stored there.
  js::Value line;
  do {
    line = watch.Next();
  } while (line.IsObject() && js::Get(line, "type") != js::Value("session"));
  ASSERT_TRUE(line.IsObject())
      << (watch.lines.empty() ? "" : watch.lines.back());
  ClickNotesButton(*app, 2);
  const js::Value picked = watch.Next();
  EXPECT_EQ(js::Get(picked, "type"), js::Value("picked"))
      << (watch.lines.empty() ? "" : watch.lines.back());
  EXPECT_EQ(js::Get(picked, "picked", "id"), js::Value("kst_1"));
  const js::Object sent = app->Wait(
      "toast", [](const js::Object& e) { return e.Has("lead"); }, kRoadWait);
  EXPECT_EQ(js::Str(sent.Get("lead")), "sent to ") << js::Stringify(sent);
  EXPECT_EQ(js::Str(sent.Get("label")), agent.label);
}

TEST_F(DesktopTest, AnOlderHubIsAskedToStopAndOneOfTheAppsVersionTakesOver) {
  // A real hub that reports an older version: its package says so.
  const std::string root = tmp_.Sub("old");
  tmp_.Write("old/package.json",
             R"({"name": "@qorbit/cli", "version": "0.0.1"})");
  e2e::HubProcess old(Home(), {{"KESTRINE_ROOT", root}});
  ASSERT_TRUE(old.WaitListening()) << old.Log();
  ASSERT_EQ(js::Get(Hello(Socket()), "version"), js::Value("0.0.1"));

  auto app = StartApp();
  // The old hub goes as asked, and a current one answers in its place.
  ASSERT_TRUE(old.WaitExit(kRoadWait).has_value()) << HubLog() << MacLog();
  ASSERT_TRUE(WaitMacLog("hub: connected, 0 sessions", 2))
      << HubLog() << MacLog();
  const std::string log = MacLog();
  EXPECT_EQ(Lines(log, "hub: connected, 0 sessions (a hub already running)"), 1)
      << log;
  EXPECT_EQ(Lines(log, "hub: 0.0.1 running, restarting it on " + AppVersion()),
            1)
      << log;
  EXPECT_EQ(Lines(log, "hub: started (bundled kst "), 1) << log;
  EXPECT_EQ(js::Get(Hello(Socket()), "version"), js::Value(AppVersion()));
  EXPECT_EQ(Lines(HubLog(), "hub listening "), 2) << HubLog();

  // Picks go to the new hub: with no agent session, to the clipboard.
  ASSERT_TRUE(WaitMacLog("picker started")) << MacLog();
  ClickNotesButton(*app, 1);
  const js::Object copied = app->Wait(
      "toast", [](const js::Object& e) { return e.Has("lead"); }, kRoadWait);
  EXPECT_EQ(js::Str(copied.Get("lead")), "copied to ") << js::Stringify(copied);
  EXPECT_EQ(js::Str(copied.Get("id")), "kst_1");
  // Asked once only: the new hub is of the app's own version.
  EXPECT_EQ(Lines(MacLog(), "hub: 0.0.1 running"), 1) << MacLog();
}

}  // namespace
}  // namespace kst::mac
