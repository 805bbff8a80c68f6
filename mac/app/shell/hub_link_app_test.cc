// Black-box tests of the hub link and the sign-in callback: the built
// Kestrine.app, fed live events on its standard input, against real
// `kst hub` processes (and one fake one) in short temporary homes.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/subprocess.h"
#include "e2e/hub_process.h"
#include "js/json.h"
#include "mac/app/test_app.h"
#include "mac/platform/bundle.h"
#include "paths/paths.h"
#include "task/mutex.h"
#include "task/thread_annotations.h"
#include "testkit/accounts_server.h"
#include "testkit/line_client.h"
#include "testkit/line_server.h"
#include "testkit/testkit.h"

namespace kst::mac {
namespace {

using std::chrono::seconds;

class HubLinkAppTest : public ::testing::Test {
 protected:
  HubLinkAppTest() { std::filesystem::create_directories(tmp_.Sub("user")); }
  // A hub the app started runs on by itself: it goes here.
  ~HubLinkAppTest() override { ShutDownHub(Socket()); }

  std::string Home() const { return tmp_.Sub("home"); }
  std::string Socket() const { return Home() + "/hub.sock"; }
  std::string HubLog() const {
    return ReadFile(Home() + "/hub.log").value_or("");
  }
  std::string MacLog() const {
    return ReadFile(Home() + "/mac.log").value_or("");
  }

  std::unique_ptr<AppProcess> StartApp(const std::string& events = "[]") {
    const std::string world = tmp_.Write(
        "world.json", R"({"liveEvents": true, "events": )" + events + "}");
    return std::make_unique<AppProcess>(Home(), tmp_.Sub("user"), world);
  }

  bool WaitLog(const std::function<std::string()>& read,
               const std::string& words, int n,
               std::chrono::milliseconds limit = seconds(30)) {
    return testkit::WaitUntil([&] { return Lines(read(), words) >= n; }, limit);
  }

  testkit::TempDir tmp_;
};

TEST_F(HubLinkAppTest, StartsAHubKeepsOneRunningAndFailsWhatADropCuts) {
  // The first request comes before any hub is there.
  auto app = StartApp(R"([{"at": 0, "type": "hubRequest", "op": "status"}])");
  const js::Object early = app->Wait("hubReply");
  EXPECT_EQ(
      js::Stringify(early),
      R"({"effect":"hubReply","error":"Kestrine’s hub isn’t running","op":"status"})");

  // With an empty home the app starts a hub, and connects to it.
  ASSERT_TRUE(WaitLog([&] { return HubLog(); }, "mac app connected d", 1))
      << HubLog() << MacLog();
  ASSERT_TRUE(
      WaitLog([&] { return MacLog(); }, "hub: connected, 0 sessions", 1));
  EXPECT_EQ(
      Lines(MacLog(), "hub: connected, 0 sessions (a hub already running)"), 0);
  EXPECT_EQ(Lines(MacLog(), "hub: started (bundled kst "), 1) << MacLog();

  // Stopped, it comes back: at the first drop more than 5 s after the
  // last start, the link connecting every 1.5 s meanwhile.
  testkit::KstOptions o;
  o.home = Home();
  o.env = {{"KESTRINE_CLIPBOARD_FILE", Home() + "/clipboard.txt"}};
  ASSERT_EQ(testkit::RunKst({"stop"}, o).exit_code, 0);
  ASSERT_TRUE(WaitLog([&] { return HubLog(); }, "mac app connected d", 2))
      << HubLog() << MacLog();
  EXPECT_EQ(Lines(HubLog(), "hub listening "), 2);
  ASSERT_TRUE(
      WaitLog([&] { return MacLog(); }, "hub: connected, 0 sessions", 2));

  // A pick in flight when the hub dies fails with the connection.
  app->Send(R"({"type": "hubRequest", "op": "status"})");
  const js::Object status = app->Wait("hubReply", [](const js::Object& e) {
    return js::Get(e.Get("result"), "pid").IsNumber();
  });
  const pid_t hub =
      static_cast<pid_t>(js::Get(status.Get("result"), "pid").AsNumber());
  ASSERT_GT(hub, 0);
  ASSERT_EQ(kill(hub, SIGSTOP), 0);  // it answers nothing from here on
  app->Send(
      R"({"type": "hubRequest", "op": "pick", "params": {"data": {"kind": "app"}}})");
  const js::Object sent = app->Wait("hubRequest", [](const js::Object& e) {
    return js::Str(e.Get("op")) == "pick";
  });
  EXPECT_EQ(js::Stringify(sent),
            R"({"effect":"hubRequest","op":"pick","pendingPicks":1})");
  ASSERT_EQ(kill(hub, SIGKILL), 0);
  const js::Object cut = app->Wait("hubReply", [](const js::Object& e) {
    return js::Str(e.Get("op")) == "pick";
  });
  EXPECT_EQ(
      js::Stringify(cut),
      R"({"effect":"hubReply","error":"hub connection closed","op":"pick"})");
  app->Send(R"({"type": "hub"})");
  const js::Object state = app->Wait("hub");
  EXPECT_EQ(js::Get(state, "pendingPicks"), js::Value(0));
  // And a third hub takes its place.
  ASSERT_TRUE(WaitLog([&] { return HubLog(); }, "mac app connected d", 3))
      << HubLog() << MacLog();
}

TEST_F(HubLinkAppTest, TakesHotkeysFromTheSettingsAndFinishesASignIn) {
  testkit::AccountsServer accounts;
  e2e::HubProcess hub(Home(), {{"KESTRINE_ACCOUNTS_URL", accounts.url()},
                               {"KESTRINE_NO_BROWSER", "1"}});
  ASSERT_TRUE(hub.WaitListening());
  tmp_.Write("user/Library/Preferences/dev.kestrine.app.json",
             R"({"setup":{"pick":true}})");
  auto app = StartApp();
  ASSERT_TRUE(WaitLog([&] { return hub.Log(); }, "mac app connected d", 1));
  ASSERT_TRUE(WaitLog([&] { return MacLog(); },
                      "hub: connected, 0 sessions (a hub already running)", 1))
      << MacLog();

  // New chords: logged, and the push passed on to the drawer's page.
  auto client = hub.Connect();
  ASSERT_NE(client, nullptr);
  e2e::Ask(
      *client,
      R"({"id":1,"op":"settings_set","patch":{"hotkeys":{"pick":["meta"],"narrate":["ctrl","shift"]}}})");
  ASSERT_TRUE(WaitLog([&] { return MacLog(); },
                      "hotkeys: pick ⌘, narrate ⌃⇧, save ⌃⌥⇧", 1))
      << MacLog();
  EXPECT_FALSE(
      app->Wait(
             "pageScript",
             [](const js::Object& e) {
               return js::Str(e.Get("script"))
                   .starts_with(
                       R"(window.hostEvent && hostEvent({"type":"settings",)");
             })
          .IsNull());

  // A sign-in the hub started for the app ends with the link the browser
  // opens.
  const js::Value started =
      e2e::Ask(*client, R"({"id":2,"op":"login_start","app":true})");
  const std::string url = js::Str(js::Get(started, "url"));
  ASSERT_NE(url.find("challenge="), std::string::npos) << url;
  const size_t at = url.find("challenge=") + 10;
  const std::string challenge = url.substr(at, url.find('&', at) - at);
  const std::string state = url.substr(url.find("&state=") + 7);
  const std::string code =
      accounts.AppCode(challenge, {.claims = {.sub = "acct_app"}});
  const std::string link = "kestrine://signin?code=" + code + "&state=" + state;
  app->Send(R"({"type": "openURLs", "urls": ["https://example.com/", ")" +
            link + R"("]})");
  const js::Object signed_in = app->Wait("toast");
  EXPECT_EQ(js::Stringify(signed_in),
            R"({"effect":"toast","text":"Signed in to Kestrine"})");
  // Onboarding is done (the first pick was made), so the drawer opens on
  // its settings tab.
  EXPECT_FALSE(
      app->Wait(
             "pageScript",
             [](const js::Object& e) {
               return js::Str(e.Get("script")) ==
                      R"(window.hostEvent && hostEvent({"type":"module_open","tab":"settings"}))";
             })
          .IsNull());
  EXPECT_EQ(js::Get(app->Wait("panel"), "visible"), js::Value(true));
  EXPECT_TRUE(WaitLog([&] { return hub.Log(); }, "signed in acct_app", 1));

  // The same link again: nothing waits any more.
  app->Send(R"({"type": "openURLs", "urls": [")" + link + R"("]})");
  const js::Object refused =
      app->Wait("toast", [](const js::Object& e) { return e.Has("error"); });
  EXPECT_EQ(
      js::Str(refused.Get("error")),
      "Couldn't sign in: no sign-in is waiting; start it again from Kestrine");
  EXPECT_EQ(
      Lines(MacLog(),
            "sign-in: no sign-in is waiting; start it again from Kestrine"),
      1);
  EXPECT_EQ(app->Count("toast"), 2);
}

TEST_F(HubLinkAppTest, AnOlderHubIsShutDownOnceAndReplaced) {
  std::filesystem::create_directories(Home());
  struct Ops {
    task::Mutex mu;
    std::vector<std::string> list GUARDED_BY(mu);
  } ops;
  auto fake = std::make_unique<testkit::LineServer>(
      Socket(), testkit::Replier([&](const js::Object& request) {
        const std::string op = js::Str(request.Get("op"));
        {
          task::MutexLock lock(&ops.mu);
          ops.list.push_back(op);
        }
        if (op == "hello") {
          return js::NewObject("result", js::NewObject("sessions", js::Array{},
                                                       "version", "0.0.1"));
        }
        if (op == "status") {
          return js::NewObject("result",
                               js::NewObject("browsers", js::Array{}));
        }
        return js::NewObject("result", true);
      }));
  auto app = StartApp();
  ASSERT_TRUE(testkit::WaitUntil([&] {
    task::MutexLock lock(&ops.mu);
    return std::find(ops.list.begin(), ops.list.end(), "shutdown") !=
           ops.list.end();
  }));
  {
    task::MutexLock lock(&ops.mu);
    EXPECT_EQ(ops.list[0], "hello");
    EXPECT_EQ(ops.list[1], "settings_get");
    EXPECT_EQ(ops.list[2], "shutdown");
  }
  // The old hub goes as asked; the app's own kst takes its place.
  fake.reset();
  ASSERT_TRUE(WaitLog([&] { return HubLog(); }, "mac app connected d", 1))
      << HubLog() << MacLog();
  ASSERT_TRUE(
      WaitLog([&] { return MacLog(); }, "hub: connected, 0 sessions", 2));
  const std::string log = MacLog();
  EXPECT_EQ(Lines(log, "hub: connected, 0 sessions (a hub already running)"), 1)
      << log;
  EXPECT_EQ(Lines(log, "hub: 0.0.1 running, restarting it on " + AppVersion()),
            1)
      << log;
  EXPECT_EQ(Lines(log, "hub: started (bundled kst "), 1) << log;
  EXPECT_EQ(Lines(log, "hub: connected, 0 sessions"), 2) << log;
}

}  // namespace
}  // namespace kst::mac

namespace kst::mac {
namespace {

TEST_F(HubLinkAppTest, TheDrawerPageReachesTheHubAndTheApp) {
  e2e::HubProcess hub(Home());
  ASSERT_TRUE(hub.WaitListening());
  tmp_.Write("user/Library/Preferences/dev.kestrine.app.json",
             R"({"setup":{"pick":true}})");
  auto app = StartApp();
  ASSERT_TRUE(WaitLog([&] { return hub.Log(); }, "mac app connected d", 1));
  // The drawer's page is loaded at launch, from the bundle.
  EXPECT_EQ(js::Str(app->Wait("pageLoad").Get("file")),
            BundleDir() + "/Contents/Resources/module/module.html");
  // The link's state reaches the page as it comes.
  EXPECT_FALSE(
      app->Wait(
             "pageScript",
             [](const js::Object& e) {
               return js::Str(e.Get("script")) ==
                      R"(window.hostEvent && hostEvent({"type":"hub","connected":true,"browsers":0}))";
             })
          .IsNull());

  auto reply = [&](int id) {
    const std::string start = "hostReply(" + std::to_string(id) + ", ";
    return js::Str(
        app->Wait("pageScript",
                  [&](const js::Object& e) {
                    return js::Str(e.Get("script")).starts_with(start);
                  })
            .Get("script"));
  };
  auto post = [&](const std::string& body) {
    app->Send(R"({"type": "pagePost", "page": "drawer", "body": )" + body +
              "}");
  };
  // A hub op, answered by the hub.
  post(R"({"id": 1, "op": "status"})");
  EXPECT_TRUE(reply(1).starts_with(R"(hostReply(1, null, {"v":{"pid":)" +
                                   std::to_string(hub.pid()) + ","))
      << reply(1);
  post(R"({"id": 2, "op": "frobnicate", "payload": {"x": 1}})");
  EXPECT_EQ(reply(2),
            R"(hostReply(2, {"message":"unknown op frobnicate"}, null))");
  // An app action.
  post(R"({"id": 3, "op": "app:state"})");
  EXPECT_EQ(
      reply(3),
      R"(hostReply(3, null, {"v":{"hubUp":true,"browsers":0,"version":")" +
          AppVersion() + R"("}}.v))");
  // A malformed request is never answered; the next one is.
  post(R"({"id": "4", "op": "status"})");
  post(
      R"({"id": 5, "op": "app:drag_regions", "payload": {"drag": [[0, 0, 360, 28]], "skip": [[330, 4, 20, 20]]}})");
  EXPECT_EQ(reply(5), R"(hostReply(5, null, {"v":true}.v))");
  EXPECT_TRUE(
      app->Wait(
             "pageScript",
             [](const js::Object& e) {
               return js::Str(e.Get("script")).starts_with("hostReply(4");
             },
             std::chrono::milliseconds(1))
          .IsNull());

  // The hub opens the drawer (onboarding is done); its title bar drags it
  // and its close button is the page's.
  auto client = hub.Connect();
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(js::Stringify(e2e::Ask(
                *client, R"({"id":1,"op":"module_open","tab":"saves"})")),
            R"({"opened":true})");
  const js::Object shown = app->Wait("panel");
  EXPECT_EQ(js::Stringify(shown.Get("frame")),
            R"({"h":520,"w":360,"x":972,"y":550})");
  app->Send(
      R"({"type": "pageMouse", "page": "drawer", "events": [{"kind": "down", "x": 10, "y": 10}]})");
  EXPECT_FALSE(app->Wait("windowDrag").IsNull());
  app->Send(
      R"({"type": "pageMouse", "page": "drawer", "events": [{"kind": "down", "x": 335, "y": 10}]})");
  EXPECT_EQ(js::Stringify(app->Wait("pageClick")),
            R"({"effect":"pageClick","page":"drawer","x":335,"y":10})");
  // Web links leave for the browser.
  app->Send(
      R"({"type": "pageNavigate", "page": "drawer", "url": "https://kestrine.dev/docs"})");
  EXPECT_EQ(
      js::Stringify(app->Wait("pageNavigation")),
      R"({"allowed":false,"effect":"pageNavigation","page":"drawer","url":"https://kestrine.dev/docs"})");
  EXPECT_EQ(js::Str(app->Wait("openURL").Get("url")),
            "https://kestrine.dev/docs");
}

}  // namespace
}  // namespace kst::mac
