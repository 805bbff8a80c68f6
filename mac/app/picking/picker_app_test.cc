// Black-box tests of desktop picking: the built Kestrine.app, fed the
// user's keys and clicks as live events, against a real `kst hub` (and,
// for hovering over the emulator, a fake one that holds its answers).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/file.h"
#include "e2e/hub_process.h"
#include "js/json.h"
#include "mac/app/test_app.h"
#include "task/mutex.h"
#include "task/thread_annotations.h"
#include "testkit/line_server.h"
#include "testkit/testkit.h"

namespace kst::mac {
namespace {

// Runs the built app as a separate process and checks what a pick leads to: the highlight and
// toast it reports, its log, the files under its home and what an agent can then take from the
// hub. Each test has a hub listening and any sessions in place first, then starts the app and
// waits for the log to show both the hub connection and the event tap before it sends input,
// because an earlier click would find no tap. The app and the hub meet through the home directory
// in `tmp_`.
class PickerAppTest : public ::testing::Test {
 protected:
  PickerAppTest() { std::filesystem::create_directories(tmp_.Sub("user")); }

  std::string Home() const { return tmp_.Sub("home"); }
  std::string MacLog() const {
    // The log may not exist yet while the app starts; read as empty text it has no matching lines,
    // so WaitMacLog keeps polling.
    return ReadFile(Home() + "/mac.log").value_or("");
  }

  std::unique_ptr<AppProcess> StartApp() {
    return std::make_unique<AppProcess>(
        Home(), tmp_.Sub("user"), tmp_.Write("world.json", NotesDesktop()));
  }

  bool WaitMacLog(const std::string& words, int n = 1) {
    // The whole log is searched each time, so waiting for a second pick means asking for 2 lines,
    // not for 1 again.
    return testkit::WaitUntil([&] { return Lines(MacLog(), words) >= n; },
                              std::chrono::seconds(30));
  }

  testkit::TempDir tmp_;
};

TEST_F(PickerAppTest, APickReachesTheOneAgentSessionWithItsScreenshot) {
  e2e::HubProcess hub(Home());
  ASSERT_TRUE(hub.WaitListening()) << hub.Log();
  testkit::TempDir work;
  std::filesystem::create_directories(work.Sub("app"));
  Subprocess agent = e2e::FakeAgent(work.Sub("app"));
  const std::string pid = std::to_string(agent.pid());
  auto client = hub.Connect();
  ASSERT_NE(client, nullptr);
  // The session is registered before the app starts, because the app's connection line is expected
  // to say 1 session. The label ends in the last part of the agent's directory, here "app".
  const std::string label = js::Str(
      js::Get(e2e::Ask(*client, R"({"id":1,"op":"ensure","pid":)" + pid + "}"),
              "label"));
  ASSERT_EQ(label, "claude · app");

  auto app = StartApp();
  ASSERT_TRUE(WaitMacLog("hub: connected, 1 session")) << MacLog();
  ASSERT_TRUE(WaitMacLog("picker started")) << MacLog();
  ClickNotesButton(*app, 1);
  // The highlight named the button and the session it would go to.
  EXPECT_EQ(
      js::Stringify(app->Wait("highlight")),
      R"({"effect":"highlight","name":"button \"Save list\"","owner":"claude · app","rect":{"h":30,"w":80,"x":10,"y":10}})");

  const js::Object toast = app->Wait("toast");
  EXPECT_EQ(
      js::Stringify(toast),
      R"({"effect":"toast","harness":"claude","id":"kst_1","label":"claude · app","lead":"sent to ","tag":"button"})");
  EXPECT_EQ(Lines(MacLog(), "pick button \"Save list\" in Notes"), 1)
      << MacLog();
  // Checked without waiting, so the screenshot has to be on disk by the time the toast is
  // reported.
  EXPECT_TRUE(std::filesystem::exists(Home() + "/shots/kst_1.png"));

  // This is the agent's side of the pick. KESTRINE_SESSION_PID carries the same pid that was given
  // to `ensure`, which ties the command to the session the pick was sent to.
  testkit::KstOptions o;
  o.home = Home();
  o.env = {{"KESTRINE_SESSION_PID", pid}};
  o.input = "fix [element #1]";
  ProcessResult taken = testkit::RunKst({"take", "--ids", "kst_1"}, o);
  EXPECT_EQ(taken.exit_code, 0) << taken.err;
  EXPECT_NE(taken.out.find("[element #1]"), std::string::npos) << taken.out;
  EXPECT_NE(taken.out.find("Notes"), std::string::npos) << taken.out;
  EXPECT_NE(taken.out.find("Save list"), std::string::npos) << taken.out;
  EXPECT_NE(taken.out.find(Home() + "/shots/kst_1.png"), std::string::npos)
      << taken.out;
}

TEST_F(PickerAppTest, WithTwoSessionsTheDrawerAsksAndItsPageAnswers) {
  e2e::HubProcess hub(Home());
  ASSERT_TRUE(hub.WaitListening()) << hub.Log();
  testkit::TempDir work;
  std::filesystem::create_directories(work.Sub("one"));
  std::filesystem::create_directories(work.Sub("two"));
  Subprocess first = e2e::FakeAgent(work.Sub("one"));
  Subprocess second = e2e::FakeAgent(work.Sub("two"));
  auto client = hub.Connect();
  ASSERT_NE(client, nullptr);
  // Ask returns the answer before the next request goes out, so both requests can use id 1.
  for (const Subprocess* agent : {&first, &second}) {
    e2e::Ask(*client, R"({"id":1,"op":"ensure","pid":)" +
                          std::to_string(agent->pid()) + "}");
  }
  // Onboarding is done, so nothing but the choice gets in the way.
  tmp_.Write("user/Library/Preferences/dev.kestrine.app.json",
             R"({"setup":{"pick":true}})");

  auto app = StartApp();
  ASSERT_TRUE(WaitMacLog("hub: connected, 2 sessions")) << MacLog();
  ASSERT_TRUE(WaitMacLog("picker started")) << MacLog();
  ClickNotesButton(*app, 1);

  // The drawer opens with a choice of its own, titled with the app.
  const js::Object asked = app->Wait("pageScript", [](const js::Object& e) {
    // Only the start of the script is compared, since the icon's image data follows it.
    return js::Str(e.Get("script"))
        .starts_with(
            R"(window.hostEvent && hostEvent({"type":"choose","id":"app-1","local":true,"where":{"kind":"app","title":"Notes","icon":"data:image/png;base64,)");
  });
  ASSERT_FALSE(asked.IsNull());
  EXPECT_EQ(js::Get(app->Wait("panel"), "visible"), js::Value(true));
  // The pick is held while the question is open, so nothing may have been reported as sent.
  EXPECT_EQ(app->Count("toast"), 0);

  // The page answers with the second session: the pick goes there.
  const std::string session = "s_" + std::to_string(second.pid());
  // `choice` repeats the id from the question and so ties the answer to the waiting pick. The 7 is
  // the page's own request number and comes back as the first argument of hostReply.
  app->Send(
      R"({"type": "pagePost", "page": "drawer", "body": {"id": 7, "op": "app:chosen", "payload": {"choice": "app-1", "session": ")" +
      session + R"("}}})");
  EXPECT_FALSE(app->Wait("pageScript",
                         [](const js::Object& e) {
                           return js::Str(e.Get("script")) ==
                                  R"(hostReply(7, null, {"v":true}.v))";
                         })
                   .IsNull());
  const js::Object toast = app->Wait("toast");
  EXPECT_EQ(js::Str(toast.Get("label")), "claude · two")
      << js::Stringify(toast);
  EXPECT_EQ(js::Str(toast.Get("lead")), "sent to ");

  // A second choice that the user walks away from: Escape hides the
  // drawer, and the pick goes without a session rather than waiting for
  // good.
  app->Send(
      R"({"type": "pagePost", "page": "drawer", "body": {"id": 8, "op": "app:route", "payload": {"bundleId": "com.example.notes"}}})");
  // The first answer also became the route for Notes, and a pick with a route asks nothing.
  // Sending app:route without a session drops it, and waiting for the reply makes sure that the
  // next click comes after that.
  ASSERT_FALSE(app->Wait("pageScript",
                         [](const js::Object& e) {
                           return js::Str(e.Get("script")) ==
                                  R"(hostReply(8, null, {"v":{"tabs":1}}.v))";
                         })
                   .IsNull());
  ClickNotesButton(*app, 2);
  ASSERT_FALSE(
      app->Wait(
             "pageScript",
             [](const js::Object& e) {
               return js::Str(e.Get("script"))
                   .starts_with(
                       R"(window.hostEvent && hostEvent({"type":"choose","id":"app-2",)");
             })
          .IsNull());
  app->Send(R"({"type": "panelEscape", "name": "drawer"})");
  EXPECT_FALSE(app->Wait("toast",
                         [](const js::Object& e) {
                           // The first pick's toast is of no use here, so the match is on the
                           // text.
                           return js::Str(e.Get("text")) == "not sent";
                         })
                   .IsNull());
  // The pick is logged although it was not sent, so two lines are expected.
  EXPECT_TRUE(WaitMacLog("pick button \"Save list\" in Notes", 2)) << MacLog();
}

TEST_F(PickerAppTest, WithoutASessionPicksGoToThePasteboard) {
  e2e::HubProcess hub(Home());
  ASSERT_TRUE(hub.WaitListening()) << hub.Log();
  auto app = StartApp();
  ASSERT_TRUE(WaitMacLog("hub: connected, 0 sessions")) << MacLog();
  ASSERT_TRUE(WaitMacLog("picker started")) << MacLog();

  ClickNotesButton(*app, 1);
  const js::Object first = app->Wait("toast");
  EXPECT_EQ(js::Str(first.Get("lead")), "copied to ");
  EXPECT_EQ(js::Str(first.Get("label")), "Clipboard");
  EXPECT_EQ(js::Str(first.Get("harness")), "clipboard");
  const std::string board = Home() + "/clipboard.txt";
  // The copied text names the pick's text file, which describes the button.
  const std::string md = Home() + "/shots/kst_1.md";
  // The toast doesn't prove that the files are written, so the clipboard text and the description
  // it points to are both polled for.
  ASSERT_TRUE(testkit::WaitUntil([&] {
    return ReadFile(board).value_or("") == "[element #1](" + md + ")";
  })) << ReadFile(board).value_or("(none)");
  ASSERT_TRUE(testkit::WaitUntil([&] { return ReadFile(md).has_value(); }));
  EXPECT_NE(ReadFile(md)->find("Save list"), std::string::npos)
      << *ReadFile(md);

  ClickNotesButton(*app, 2);
  ASSERT_TRUE(testkit::WaitUntil([&] { return app->Count("toast") >= 2; }));
  // Matched by id so that the first pick's toast can't be taken for this one. The second pick
  // joins the first on the clipboard, hence "added to" and the count of 2.
  const js::Object second = app->Wait("toast", [](const js::Object& e) {
    return js::Str(e.Get("id")) == "kst_2";
  });
  EXPECT_EQ(js::Str(second.Get("lead")), "added to ");
  EXPECT_EQ(js::Str(second.Get("label")), "Clipboard (2)");
}

TEST_F(PickerAppTest, OverTheEmulatorTheHubIsAskedOneInspectAtATime) {
  // No HubProcess runs in this test, so the directory has to be made here before the fake hub puts
  // its socket in it.
  std::filesystem::create_directories(Home());
  struct Inspects {
    // The server's handler adds to the list while the test reads it, so both sides take this lock.
    task::Mutex mu;
    std::vector<js::Object> list GUARDED_BY(mu);
  } inspects;
  // Gives the app enough to count as connected: hello reports no sessions, status no browsers, and
  // other requests get an empty result.
  testkit::LineServer::Handler replier =
      testkit::Replier([](const js::Object& request) {
        const std::string op = js::Str(request.Get("op"));
        if (op == "hello") {
          return js::NewObject("result", js::NewObject("sessions", js::Array{},
                                                       "version", "99.0.0"));
        }
        if (op == "status") {
          return js::NewObject("result",
                               js::NewObject("browsers", js::Array{}));
        }
        return js::NewObject("result", js::NewObject());
      });
  // Inspect requests are recorded and never answered.
  testkit::LineServer fake(Home() + "/hub.sock", [&](testkit::LinePeer& peer,
                                                     const std::string& line) {
    auto request = js::ParseObject(line);
    if (request && js::Str(request->Get("op")) == "inspect") {
      task::MutexLock lock(&inspects.mu);
      inspects.list.push_back(*request);
      // Returning without a reply leaves the app's first inspect open for the rest of the test.
      return;
    }
    replier(peer, line);
  });
  auto app = StartApp();
  ASSERT_TRUE(WaitMacLog("picker started")) << MacLog();
  ASSERT_TRUE(WaitMacLog("hub: connected, 0 sessions")) << MacLog();
  app->Send(R"({"type": "mouseMove", "x": 1500, "y": 400})");
  app->Send(R"({"type": "flags", "modifiers": ["option"]})");
  // No inspect is ever answered here, so this highlight can't depend on the hub's reply.
  EXPECT_EQ(js::Str(app->Wait("highlight").Get("name")), "window");
  ASSERT_TRUE(testkit::WaitUntil([&] {
    task::MutexLock lock(&inspects.mu);
    return !inspects.list.empty();
  }));
  // Nine more moves, 1501 to 1509, stay over the same window while the inspect is open. One
  // request per move would bring the list to ten.
  for (int x = 1501; x < 1510; ++x) {
    app->Send(R"({"type": "mouseMove", "x": )" + std::to_string(x) +
              R"(, "y": 400})");
  }
  ASSERT_TRUE(testkit::WaitUntil([&] { return app->Count("input") >= 10; }));
  // The app has handled every move; still one request out.
  app->Send(R"({"type": "hubRequest", "op": "status"})");
  // The status request goes through the app to the same fake hub after the moves, so its answer
  // marks a point by which a second inspect should have shown up in the list.
  ASSERT_FALSE(app->Wait("hubReply").IsNull());
  task::MutexLock lock(&inspects.mu);
  ASSERT_EQ(inspects.list.size(), 1u);
  // The point is 1500, where hovering began, and not 1509, where the pointer ended. Stringify
  // keeps the members in the order in which the app sent them.
  EXPECT_EQ(
      js::Stringify(inspects.list[0].Get("data")),
      R"({"app":{"pid":500,"name":"qemu-system-aarch64","bundleId":""},"point":{"x":1500,"y":400},"windowRect":{"x":1400,"y":0,"w":400,"h":800}})");
}

}  // namespace
}  // namespace kst::mac
