// A narration from end to end: the user holds Control+Option while the
// microphone hears them, clicks a button meanwhile and lets go; the hub
// has the recording transcribed by a speech-to-text server on 127.0.0.1
// and delivers the text with its pick to the agent following its session,
// and the app says where it went.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "e2e/hub_process.h"
#include "e2e/watch_process.h"
#include "js/json.h"
#include "mac/app/test_app.h"
#include "mac/app/voice/recorder.h"
#include "mac/e2e/test_desktop.h"
#include "testkit/http_server.h"
#include "testkit/testkit.h"

namespace kst::mac {
namespace {

using testkit::HttpReply;

// What the speech server hears in every recording.
constexpr const char* kWords =
    R"({"text":"make this bigger","words":[{"text":"make","start":0.1,"end":0.3},)"
    R"({"text":"this","start":0.4,"end":0.6},{"text":"bigger","start":1.0,"end":1.3}]})";

class NarrationRoadTest : public DesktopTest {
 protected:
  NarrationRoadTest() {
    stt_.Route("POST", "/v1/stt", HttpReply::Json(200, *js::Parse(kWords)));
  }

  // The hub, its narrations transcribed by the test's server only.
  Env HubEnv() const {
    return {{"KESTRINE_XAI_STT_URL", stt_.url() + "/v1/stt"},
            {"XAI_API_KEY", "xai-test"},
            {"TOGETHER_API_KEY", std::nullopt},
            {"KESTRINE_ACCOUNTS_URL", "http://127.0.0.1:9"}};
  }

  // The notes desktop with a microphone that plays `seconds` of silence
  // each time recording starts.
  std::string World(int seconds) {
    const std::string wav = tmp_.Write(
        "voice.wav",
        WAV::Encode(std::string(static_cast<size_t>(32000 * seconds), '\0'),
                    16000, 1));
    return NotesDesktop(R"("audio": {"file": ")" + wav + R"("},)");
  }

  // The app on World(5), once linked to the hub (`linked`: the app log's
  // words for it) and picking.
  std::unique_ptr<AppProcess> StartNarratingApp(const std::string& linked) {
    auto app = StartApp(World(5));
    EXPECT_TRUE(WaitMacLog(linked)) << MacLog();
    EXPECT_TRUE(WaitMacLog("picker started")) << MacLog();
    return app;
  }

  // Holds Control+Option over the button, clicks it, waits for the click
  // to join the narration and lets go; the toast of the click.
  js::Object NarrateWithAClick(AppProcess& app) {
    ClickNotesButton(app, 1, R"(["control", "option"])", /*release=*/false);
    const js::Object joined = app.Wait(
        "toast", [](const js::Object& e) { return e.Has("to"); }, kRoadWait);
    app.Send(R"({"type": "flags", "modifiers": []})");
    return joined;
  }

  // The narration that `watch` sees next, checked to be the test server's
  // words with the click's chip delivered to `agent`, and the toast that
  // tells so; the narration, undefined when none came.
  js::Value ExpectDelivered(e2e::Watch& watch, AppProcess& app,
                            const Agent& agent) {
    js::Value narration;
    do {
      narration = watch.Next();
    } while (narration.IsObject() &&
             js::Get(narration, "type") != js::Value("narration"));
    EXPECT_TRUE(narration.IsObject())
        << (watch.lines.empty() ? "" : watch.lines.back()) << HubLog();
    EXPECT_EQ(js::Get(narration, "session"), js::Value(agent.session));
    const std::string text = js::Str(js::Get(narration, "text"));
    EXPECT_EQ(WithoutChip(text), "make this bigger") << text;
    const js::Object sent = app.Wait(
        "toast",
        [](const js::Object& e) {
          return js::Str(e.Get("text")).starts_with("→ ");
        },
        kRoadWait);
    EXPECT_EQ(js::Str(sent.Get("text")), "→ " + agent.label + ": " + text)
        << js::Stringify(sent);
    return narration;
  }

  // `text` with its one chip taken out: where the chip stands depends on
  // when the click came, which a loaded machine decides.
  static std::string WithoutChip(std::string text) {
    const std::string chip = "[element #1]";
    const size_t at = text.find(chip);
    if (at == std::string::npos) return text + " (no chip)";
    text.erase(at, chip.size());
    std::string out;
    for (char c : text) {
      if (c == ' ' && (out.empty() || out.back() == ' ')) continue;
      out += c;
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
  }

  testkit::HttpServer stt_;
};

TEST_F(NarrationRoadTest, AHeldChordRecordsAndTheWatchedSessionGetsTheText) {
  e2e::HubProcess hub(Home(), HubEnv());
  ASSERT_TRUE(hub.WaitListening()) << hub.Log();
  Agent agent = AddAgent(hub, "shop");
  e2e::Watch watch = e2e::StartWatch(Home(), agent.pid);
  ASSERT_EQ(js::Get(watch.Next(), "type"), js::Value("session"));
  auto app = StartNarratingApp("hub: connected, 1 session");

  // Control+Option held over the button: the narration starts, a click
  // joins it, and letting go sends the recording.
  const js::Object joined = NarrateWithAClick(*app);
  EXPECT_EQ(
      js::Stringify(joined),
      R"({"effect":"toast","id":"kst_1","tag":"button","to":"added to your narration"})");
  EXPECT_EQ(Lines(MacLog(), "pick button \"Save list\" in Notes (narrating)"),
            1)
      << MacLog();
  EXPECT_TRUE(WaitHubLog("narrate nr1 started")) << HubLog();

  // The agent gets the text with the click's chip and its pick, and the
  // toast shows what it got.
  const js::Value narration = ExpectDelivered(watch, *app, agent);
  const js::Value& picks = js::Get(narration, "picks");
  ASSERT_TRUE(picks.IsArray()) << js::Stringify(narration);
  ASSERT_EQ(picks.AsArray().size(), 1u) << js::Stringify(narration);
  EXPECT_EQ(js::Get(picks.AsArray()[0], "id"), js::Value("kst_1"));
  EXPECT_EQ(js::Get(picks.AsArray()[0], "name"), js::Value("Save list"));
  // The server heard the microphone's recording, as a WAV.
  const std::vector<testkit::HttpRequest> heard = stt_.Requests();
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_NE(heard[0].body.find("WAVE"), std::string::npos);
}

TEST_F(NarrationRoadTest, TheMenuListsTheRouteADeliveredNarrationStored) {
  e2e::HubProcess hub(Home(), HubEnv());
  ASSERT_TRUE(hub.WaitListening()) << hub.Log();
  Agent agent = AddAgent(hub, "shop");
  e2e::Watch watch = e2e::StartWatch(Home(), agent.pid);
  ASSERT_EQ(js::Get(watch.Next(), "type"), js::Value("session"));
  auto app = StartNarratingApp("hub: connected, 1 session");
  ASSERT_FALSE(NarrateWithAClick(*app).IsNull());
  ExpectDelivered(watch, *app, agent);

  // The delivery routed the notes app to the session. The menu reads the
  // stored routes each time it opens, and so does hovering; the app must
  // live through both, and the menu names the route.
  for (int opening = 1; opening <= 2; ++opening) {
    app->Send(R"({"type": "menu"})");
    ASSERT_TRUE(testkit::WaitUntil(
        [&] { return app->Count("menu") >= opening; }, kRoadWait))
        << MacLog();
    const js::Object menu = app->All("menu").back();
    std::vector<std::string> routes;
    for (const js::Value& item : menu.Get("items").AsArray()) {
      if (js::Get(item, "title") != js::Value("Apps → sessions")) continue;
      for (const js::Value& route : js::Arr(js::Get(item, "submenu"))) {
        routes.push_back(js::Str(js::Get(route, "title")) + " for " +
                         js::Str(js::Get(route, "represented")));
      }
    }
    EXPECT_EQ(routes, std::vector<std::string>{"Notes → " + agent.label +
                                               "  (click to forget) for "
                                               "com.example.notes"})
        << js::Stringify(menu);
  }
  // Hovering with Option held asks the routes for the button's owner.
  const int highlights = app->Count("highlight");
  app->Send(R"({"type": "mouseMove", "x": 30, "y": 20})");
  app->Send(R"({"type": "flags", "modifiers": ["option"]})");
  ASSERT_TRUE(testkit::WaitUntil(
      [&] { return app->Count("highlight") > highlights; }, kRoadWait))
      << MacLog();
  EXPECT_EQ(js::Str(app->All("highlight").back().Get("owner")), agent.label)
      << MacLog();
  app->Send(R"({"type": "flags", "modifiers": []})");
}

TEST_F(NarrationRoadTest,
       WithTwoSessionsTheDrawerAsksWhichOneAndThePageAnswers) {
  e2e::HubProcess hub(Home(), HubEnv());
  ASSERT_TRUE(hub.WaitListening()) << hub.Log();
  Agent shop = AddAgent(hub, "shop");
  Agent blog = AddAgent(hub, "blog");
  e2e::Watch watch = e2e::StartWatch(Home(), blog.pid);
  ASSERT_EQ(js::Get(watch.Next(), "type"), js::Value("session"));
  // Onboarding is not over: a question opens the drawer all the same.
  auto app = StartNarratingApp("hub: connected, 2 sessions");
  ASSERT_FALSE(NarrateWithAClick(*app).IsNull());

  // No route names a session for the notes app, so the hub asks the app,
  // whose drawer opens on the question.
  const js::Object asked = app->Wait(
      "pageScript",
      [](const js::Object& e) {
        return js::Str(e.Get("script"))
            .starts_with(
                R"(window.hostEvent && hostEvent({"type":"choose","id":"ch1",)");
      },
      kRoadWait);
  ASSERT_FALSE(asked.IsNull()) << HubLog() << MacLog();
  const std::string script = js::Str(asked.Get("script"));
  EXPECT_NE(
      script.find(R"("where":{"kind":"narration","title":"your narration"})"),
      std::string::npos)
      << script;
  for (const Agent* a : {&shop, &blog}) {
    EXPECT_NE(script.find(R"("id":")" + a->session + R"(")"), std::string::npos)
        << script;
  }
  EXPECT_EQ(js::Get(app->Wait("panel"), "visible"), js::Value(true));

  // The page answers through the app's bridge, which hands the answer to
  // the hub: the narration goes to the session chosen.
  app->Send(
      R"({"type": "pagePost", "page": "drawer", "body": {"id": 9, "op": "chosen", "payload": {"choice": "ch1", "session": ")" +
      blog.session + R"("}}})");
  EXPECT_FALSE(app->Wait(
                      "pageScript",
                      [](const js::Object& e) {
                        return js::Str(e.Get("script")) ==
                               R"(hostReply(9, null, {"v":true}.v))";
                      },
                      kRoadWait)
                   .IsNull());
  ExpectDelivered(watch, *app, blog);
  EXPECT_TRUE(WaitHubLog("chosen ch1 " + blog.session)) << HubLog();
}

}  // namespace
}  // namespace kst::mac
