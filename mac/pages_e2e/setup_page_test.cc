// The setup page in the real engine, walked from its first screen to
// "done" as a new user does: the permissions it asks for, the relaunch
// Screen Recording needs (which comes back to the same screen), the
// browser extension, the agent, a practice pick and a practice narration,
// and then the drawer. Each screen it checks is saved, in both themes,
// under the build folder's test-output.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "base/file.h"
#include "e2e/hub_process.h"
#include "js/json.h"
#include "mac/app/test_app.h"
#include "mac/app/voice/test_tone.h"
#include "mac/e2e/test_desktop.h"
#include "mac/pages_e2e/test_page.h"
#include "testkit/accounts_server.h"
#include "testkit/chromium.h"
#include "testkit/http_server.h"
#include "testkit/needs_chromium.h"
#include "testkit/testkit.h"

namespace kst::mac {
namespace {

// What the speech-to-text service hears in the practice narration.
constexpr const char* kWords =
    R"({"text":"make this card green","words":[{"text":"make","start":0.1,"end":0.3},)"
    R"({"text":"this","start":0.4,"end":0.6},{"text":"card","start":0.7,"end":0.9},)"
    R"({"text":"green","start":1.0,"end":1.3}]})";

// The app runs as process 4242; its setup window, 1100 × 720 in the middle
// of the one display, holds an element the picker can find. `granted`
// holds the permissions' members; the microphone, never asked yet, plays
// `voice`.
std::string FirstRun(const std::string& granted, const std::string& voice) {
  return R"({
  "webEngine": "chromium",
  "liveEvents": true,
  "self": {"pid": 4242},
  "permissions": {)" +
         granted + R"(},
  "audio": {"asked": false, "file": )" +
         js::Stringify(js::Value(voice)) + R"(},
  "screens": [{"x": 0, "y": 0, "w": 1920, "h": 1080, "fill": "#202020"}],
  "pointer": {"x": 100, "y": 100},
  "processes": [{"pid": 4242, "name": "Kestrine", "bundleId": "dev.kestrine.app"}],
  "accessibility": [
    {"pid": 4242, "children": [
      {"AXRole": "AXWindow", "AXTitle": "Get started with Kestrine",
       "frame": {"x": 410, "y": 180, "w": 1100, "h": 720}, "children": [
        {"AXRole": "AXButton", "AXTitle": "Practice card",
         "frame": {"x": 716, "y": 400, "w": 560, "h": 110}}]}]}
  ]
})";
}

class SetupPageTest : public DesktopTest {
 protected:
  void SetUp() override {
    KST_NEEDS_CHROMIUM(chromium::Network::kNone);
    // The relaunch runs `open` on the bundle (the test runs the program the
    // app hands the system): here a stand-in notes it.
    const std::string open =
        tmp_.Write("bin/open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"" +
                                   tmp_.Sub("opened") + "\"\n");
    chmod(open.c_str(), 0755);
    const char* path = std::getenv("PATH");
    env_ = {{"PATH", tmp_.Sub("bin") + ":" + (path ? path : "/usr/bin:/bin")}};
    // Two seconds of a tone on the microphone.
    voice_ = tmp_.Write("voice.wav", ToneWav(2));
    stt_.Route("POST", "/v1/stt",
               testkit::HttpReply::Json(200, *js::Parse(kWords)));
  }

  // Clicks the button of the screen whose text is `words`; through the
  // app's pointer events when `via` is given, which want no answer (for a
  // press that ends the app before it could answer one of the page's).
  void Press(PageDriver& page, const std::string& words,
             AppProcess* via = nullptr) {
    ASSERT_TRUE(page.WaitFor(
        "[...document.querySelectorAll('#screen-body button')].some("
        "b => b.innerText === " +
        js::QuoteString(words) + ")"))
        << words << "\n"
        << page.Text();
    ASSERT_TRUE(Ok(page.Eval(
        "document.querySelectorAll('#test-press').forEach(b => b.id = '');"
        "[...document.querySelectorAll('#screen-body button')].find("
        "b => b.innerText === " +
        js::QuoteString(words) + ").id = 'test-press'")));
    ASSERT_TRUE(Ok(via != nullptr ? page.ClickViaApp(*via, "#test-press")
                                  : page.Click("#test-press")));
  }
  // Goes on to the next screen, which shows "Step n of 9".
  void Next(PageDriver& page, int n) {
    ASSERT_TRUE(Ok(page.Click("#next")));
    ASSERT_TRUE(page.WaitForText("Step " + std::to_string(n) + " of 9",
                                 "#screen-count"))
        << page.Text();
  }
  bool Opened(AppProcess& app, const std::string& url_part) {
    return static_cast<bool>(app.Wait("openURL", [&](const js::Object& e) {
      return js::Str(e.Get("url")).find(url_part) != std::string::npos;
    }));
  }

  Env env_;
  std::string voice_;
  testkit::HttpServer stt_;  // in place of xAI's speech-to-text
};

TEST_F(SetupPageTest, WalksFromTheFirstScreenToDoneAcrossARelaunch) {
  // The hub transcribes with the user's own key; it tidies nothing.
  e2e::HubProcess hub(Home(),
                      {{"HOME", User()},
                       {"KESTRINE_XAI_STT_URL", stt_.url() + "/v1/stt"},
                       {"XAI_API_KEY", "xai-test"},
                       {"TOGETHER_API_KEY", std::nullopt},
                       {"KESTRINE_ACCOUNTS_URL", "http://127.0.0.1:9"}});
  ASSERT_TRUE(hub.WaitListening()) << hub.Log();
  Agent agent = AddAgent(hub, "shop");

  auto app = StartApp(
      FirstRun(R"("accessibility": false, "screenRecording": false)", voice_),
      env_);
  auto page = PageDriver::Of(*app, "setup");
  ASSERT_NE(page, nullptr);
  ASSERT_TRUE(page->WaitForText("Step 1 of 9", "#screen-count"))
      << page->Text();
  ASSERT_NO_FATAL_FAILURE(Looks(*page, "setup-1-welcome"));

  // Accessibility: the system's pane opens, and the page sees the switch
  // turned on by itself.
  ASSERT_NO_FATAL_FAILURE(Next(*page, 2));
  ASSERT_TRUE(page->WaitForText("Not allowed yet.", "#screen-body"));
  ASSERT_NO_FATAL_FAILURE(Press(*page, "Open Accessibility settings"));
  EXPECT_TRUE(Opened(*app, "Privacy_Accessibility"));
  app->Send(R"({"type": "permissions", "accessibility": true})");
  EXPECT_TRUE(
      page->WaitForText("Accessibility is on for Kestrine.", "#screen-body"));
  EXPECT_TRUE(
      page->WaitFor("document.querySelector('#step-list li:nth-child(2)')"
                    ".classList.contains('done')"));
  ASSERT_NO_FATAL_FAILURE(Looks(*page, "setup-2-accessibility"));

  // Screen Recording: asked for, then the relaunch the system wants; the
  // app stores this screen and goes.
  ASSERT_NO_FATAL_FAILURE(Next(*page, 3));
  ASSERT_NO_FATAL_FAILURE(Press(*page, "Allow Screen Recording"));
  EXPECT_TRUE(Opened(*app, "Privacy_ScreenCapture"));
  ASSERT_NO_FATAL_FAILURE(Looks(*page, "setup-3-screen"));
  ASSERT_NO_FATAL_FAILURE(Press(*page, "Restart Kestrine", app.get()));
  ASSERT_TRUE(WaitMacLog("setup: restarting, back to screen 2")) << MacLog();
  const js::Object relaunch = app->Wait("spawn", [](const js::Object& e) {
    return js::Str(e.Get("path")) == "/bin/sh";
  });
  ASSERT_TRUE(relaunch) << MacLog();
  EXPECT_EQ(PageErrors(*app), "");
  // The relaunch waits for the app's process to be gone: the app quits
  // and is reaped first.
  page.reset();
  app.reset();
  Result<ProcessResult> relaunched = RunSpawned(relaunch, env_);
  ASSERT_TRUE(relaunched && relaunched->ok())
      << (relaunched ? relaunched->err : relaunched.error().message());
  EXPECT_TRUE(testkit::WaitUntil(
      [&] {
        return ReadFile(tmp_.Sub("opened")).value_or("").find("Kestrine.app") !=
               std::string::npos;
      },
      kRoadWait));

  // Opened again, with Screen Recording on: setup is back at that screen.
  app = StartApp(
      FirstRun(R"("accessibility": true, "screenRecording": true)", voice_),
      env_);
  page = PageDriver::Of(*app, "setup");
  ASSERT_NE(page, nullptr);
  ASSERT_TRUE(page->WaitForText("Step 3 of 9", "#screen-count"))
      << page->Text() << MacLog();
  EXPECT_TRUE(page->WaitForText("Screen Recording is on for Kestrine.",
                                "#screen-body"));
  EXPECT_TRUE(WaitMacLog("setup: back to screen 2 after the restart"))
      << MacLog();
  ASSERT_NO_FATAL_FAILURE(Looks(*page, "setup-3-resumed"));

  // The microphone, asked for the first time.
  ASSERT_NO_FATAL_FAILURE(Next(*page, 4));
  ASSERT_NO_FATAL_FAILURE(Press(*page, "Allow the microphone"));
  EXPECT_TRUE(WaitMacLog("setup: mic answered allowed")) << MacLog();
  EXPECT_TRUE(
      page->WaitForText("The microphone is on for Kestrine.", "#screen-body"));

  ASSERT_NO_FATAL_FAILURE(Looks(*page, "setup-4-mic"));

  // The browser extension: with no Chromium browser here, going on is
  // the way forward; its store page is still offered.
  ASSERT_NO_FATAL_FAILURE(Next(*page, 5));
  EXPECT_TRUE(
      page->WaitForText("No Chromium browser is installed", "#screen-body"));
  EXPECT_EQ(
      page->Eval(
              "document.querySelectorAll('#screen-body button.primary').length")
          .value_or(js::Value()),
      js::Value(0));
  EXPECT_EQ(page->Text("#next"), "Continue");
  ASSERT_NO_FATAL_FAILURE(Looks(*page, "setup-5-chrome"));
  ASSERT_NO_FATAL_FAILURE(Press(*page, "Add to Chrome"));
  EXPECT_TRUE(Opened(*app, "chromewebstore.google.com"));

  // The agent: its session shows.
  ASSERT_NO_FATAL_FAILURE(Next(*page, 6));
  EXPECT_TRUE(page->WaitForText("1 agent session is running: " + agent.label,
                                "#screen-body"))
      << page->Text("#screen-body");
  ASSERT_NO_FATAL_FAILURE(Looks(*page, "setup-6-agent"));

  // A practice pick on the setup window: the page hears what was picked,
  // then where it went.
  ASSERT_NO_FATAL_FAILURE(Next(*page, 7));
  ASSERT_TRUE(WaitMacLog("picker started")) << MacLog();
  app->Send(R"({"type": "mouseMove", "x": 800, "y": 450})");
  app->Send(R"({"type": "flags", "modifiers": ["option"]})");
  EXPECT_TRUE(
      page->WaitFor("document.querySelector('.keycap.held[data-mod=alt]')"));
  ASSERT_TRUE(app->Wait("highlight")) << MacLog();
  app->Send(R"({"type": "mouseDown"})");
  app->Send(R"({"type": "mouseUp"})");
  app->Send(R"({"type": "flags", "modifiers": []})");
  EXPECT_TRUE(page->WaitForText("You picked", "#screen-body"))
      << page->Text("#screen-body") << MacLog();
  EXPECT_TRUE(page->WaitForText("Practice card", "#screen-body .status"));
  EXPECT_TRUE(
      page->WaitForText("It went to " + agent.label + ".", "#screen-body"))
      << page->Text("#screen-body") << MacLog();
  ASSERT_NO_FATAL_FAILURE(Looks(*page, "setup-7-pick"));

  // A practice narration: the held keys light up, the page follows the
  // recording to its end, and shows what was heard.
  ASSERT_NO_FATAL_FAILURE(Next(*page, 8));
  app->Send(R"({"type": "mouseMove", "x": 800, "y": 600})");
  app->Send(R"({"type": "flags", "modifiers": ["control", "option"]})");
  EXPECT_TRUE(page->WaitFor(
      "document.querySelectorAll('#screen-body .keycap.held').length === 2"));
  EXPECT_TRUE(page->WaitForText("Listening…", "#screen-body"))
      << page->Text("#screen-body");
  // Held as a person holds it: a hold under the app's too-short limit with
  // no click is dropped. The app times the hold from before the page can
  // show that it listens, so a second counted from then is a second
  // however slowly a loaded machine got there.
  const auto held_until =
      std::chrono::steady_clock::now() + std::chrono::seconds(1);
  ASSERT_NO_FATAL_FAILURE(Looks(*page, "setup-8-narrate"));
  std::this_thread::sleep_until(held_until);
  app->Send(R"({"type": "flags", "modifiers": []})");
  EXPECT_TRUE(page->WaitForText("make this card green", "#screen-body .said",
                                kRoadWait))
      << page->Text("#screen-body") << MacLog();
  EXPECT_TRUE(
      page->WaitFor("document.querySelector('#step-list "
                    "li:nth-child(8)').classList.contains('done')"));
  ASSERT_NO_FATAL_FAILURE(Looks(*page, "setup-8-narrated"));

  // Done: the app marks setup finished and closes the window.
  ASSERT_NO_FATAL_FAILURE(Next(*page, 9));
  ASSERT_NO_FATAL_FAILURE(Looks(*page, "setup-9-done"));
  ASSERT_TRUE(Ok(page->Click("#next")));
  EXPECT_TRUE(WaitMacLog("setup: hidden done")) << MacLog();
  EXPECT_TRUE(app->Wait("window", [](const js::Object& e) {
    return js::Str(e.Get("name")) == "setup" &&
           e.Get("visible") == js::Value(false);
  }));
  // The closed page is gone, and with it its timers and its asking.
  EXPECT_TRUE(testkit::WaitUntil([&] { return !page->Eval("1"); }, kRoadWait))
      << page->Text();

  // The drawer after setup: in front, visible to itself, and answering.
  auto client = hub.Connect();
  ASSERT_NE(client, nullptr);
  e2e::Ask(*client, R"({"id":1,"op":"module_open","tab":"sessions"})");
  auto drawer = PageDriver::Of(*app, "drawer");
  ASSERT_NE(drawer, nullptr);
  EXPECT_TRUE(
      drawer->WaitFor("window.drawerState && drawerState.open &&"
                      " document.visibilityState === 'visible'"))
      << js::Str(
             drawer->Eval("document.visibilityState").value_or(js::Value()));
  // Its animation frames run: a hidden page's never come.
  EXPECT_EQ(
      drawer->Eval("new Promise(r => requestAnimationFrame(() => r('drawn')))")
          .value_or(js::Value()),
      js::Value("drawn"));
  EXPECT_TRUE(drawer->WaitForText(agent.label, "#sessions"));
  ASSERT_NO_FATAL_FAILURE(
      Looks(*drawer, "drawer-after-setup", "drawerState.settings.theme"));
  EXPECT_EQ(PageErrors(*app), "");
}

TEST_F(SetupPageTest, OutsideTextIsIsolatedAndNamesLoseTheirOverrides) {
  // "Invoice " and a right-to-left override, which would show "fdp.exe"
  // as "exe.pdf" and, left open, turn the words after it round too.
  const std::string rlo = "\xe2\x80\xae";
  const std::string named = "Invoice " + rlo + "fdp.exe";
  const std::string shown = "Invoice fdp.exe";
  e2e::HubProcess hub(
      Home(),
      {{"HOME", User()}, {"KESTRINE_ACCOUNTS_URL", "http://127.0.0.1:9"}});
  ASSERT_TRUE(hub.WaitListening()) << hub.Log();
  // The one agent session runs on a linked machine, which named it.
  auto peer = hub.Connect();
  ASSERT_NE(peer, nullptr);
  e2e::Ask(*peer, R"({"id":1,"op":"hello","role":"peer","host":"studio"})");
  e2e::Ask(*peer, js::Stringify(js::NewObject(
                      "id", 2, "op", "peer_sessions", "sessions",
                      js::Array{js::NewObject("id", "s_9", "harness", "claude",
                                              "label", named)})));

  auto app = StartApp(
      FirstRun(R"("accessibility": true, "screenRecording": true)", voice_),
      env_);
  auto page = PageDriver::Of(*app, "setup");
  ASSERT_NE(page, nullptr);
  ASSERT_TRUE(page->WaitForText("Step 1 of 9", "#screen-count"))
      << page->Text();
  ASSERT_TRUE(Ok(page->Click("#step-list li:nth-child(6) button")));
  ASSERT_TRUE(page->WaitForText(
      "1 agent session is running: " + shown + " (studio)", "#screen-body"))
      << page->Text("#screen-body");
  EXPECT_EQ(Unisolated(*page, "fdp.exe"), "");

  // What the app tells the page of the practice pick (the element's own
  // name) and of where it went.
  ASSERT_TRUE(Ok(page->Click("#step-list li:nth-child(7) button")));
  ASSERT_TRUE(page->WaitForText("Step 7 of 9", "#screen-count"));
  const std::string quoted = js::QuoteString(named);
  ASSERT_TRUE(Ok(
      page->Eval("hostEvent({type: 'pick', pick: {name: " + quoted + "}})")));
  EXPECT_TRUE(page->WaitForText("You picked " + shown + ".", "#screen-body"))
      << page->Text("#screen-body");
  ASSERT_TRUE(
      Ok(page->Eval("hostEvent({type: 'pick_sent', label: " + quoted + "})")));
  EXPECT_TRUE(page->WaitForText("It went to " + shown + ".", "#screen-body"))
      << page->Text("#screen-body");
  EXPECT_EQ(Unisolated(*page, "fdp.exe"), "");

  // What the speech service heard is no name: it keeps what it said, in
  // its isolate.
  ASSERT_TRUE(Ok(page->Click("#step-list li:nth-child(8) button")));
  ASSERT_TRUE(page->WaitForText("Step 8 of 9", "#screen-count"));
  ASSERT_TRUE(Ok(page->Eval("hostEvent({type: 'narration', text: " +
                            js::QuoteString(named + " is due") + "})")));
  EXPECT_TRUE(
      page->WaitFor("document.querySelector('#screen-body blockquote "
                    "bdi')?.textContent === " +
                    js::QuoteString(named + " is due")))
      << page->Text("#screen-body");
  EXPECT_EQ(Unisolated(*page, "fdp.exe"), "");
  ASSERT_NO_FATAL_FAILURE(Looks(*page, "setup-outside-text"));
  EXPECT_EQ(PageErrors(*app), "");
}

// A practice narration that fails says what the user can do about it from
// the page, under the words the app explained: fix the key or sign in when
// xAI refuses the user's own key, try again when the service doesn't
// answer, sign in (here, as in the drawer) when there is neither a key nor
// an account; and the step can always be skipped.
TEST_F(SetupPageTest, AFailedPracticeNarrationSaysWhatToDoFromThePage) {
  testkit::AccountsServer accounts;
  accounts.SetDeviceTiming(0.2, 600);
  e2e::HubProcess hub(Home(), {{"HOME", User()},
                               {"KESTRINE_XAI_STT_URL", stt_.url() + "/v1/stt"},
                               {"XAI_API_KEY", std::nullopt},
                               {"TOGETHER_API_KEY", std::nullopt},
                               {"KESTRINE_ACCOUNTS_URL", accounts.url()},
                               {"KESTRINE_NO_BROWSER", "1"}});
  ASSERT_TRUE(hub.WaitListening()) << hub.Log();
  auto app = StartApp(
      FirstRun(R"("accessibility": true, "screenRecording": true)", voice_),
      env_);
  auto page = PageDriver::Of(*app, "setup");
  ASSERT_NE(page, nullptr);
  ASSERT_TRUE(page->WaitForText("Step 1 of 9", "#screen-count"))
      << page->Text();
  ASSERT_TRUE(Ok(page->Click("#step-list li:nth-child(4) button")));
  ASSERT_NO_FATAL_FAILURE(Press(*page, "Allow the microphone"));
  ASSERT_TRUE(WaitMacLog("setup: mic answered allowed")) << MacLog();
  ASSERT_TRUE(Ok(page->Click("#step-list li:nth-child(8) button")));
  ASSERT_TRUE(page->WaitForText("Step 8 of 9", "#screen-count"));
  ASSERT_TRUE(WaitMacLog("picker started")) << MacLog();
  // Held as a person holds it, over the setup window, for a second from
  // when the page shows that the app listens (the app's clock started
  // before that).
  const auto narrate = [&] {
    app->Send(R"({"type": "mouseMove", "x": 800, "y": 600})");
    app->Send(R"({"type": "flags", "modifiers": ["control", "option"]})");
    EXPECT_TRUE(page->WaitForText("Listening…", "#screen-body"))
        << page->Text("#screen-body");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    app->Send(R"({"type": "flags", "modifiers": []})");
  };

  struct Case {
    std::string what;
    std::string keys;  // keys.json, none when empty
    testkit::HttpReply stt;
    std::string said;  // what the app explained
    std::string todo;  // what the page says to do
  };
  const Case cases[] = {
      {"refused-key", R"({"xai":"xai-wrong"})",
       testkit::HttpReply::Error(401, "bad_key", "no such key"),
       "Your xAI key was refused: check it in Kestrine → Settings → Voice",
       "Kestrine reads your own xAI key from ~/.kestrine/keys.json"},
      {"unavailable", R"({"xai":"xai-test"})",
       testkit::HttpReply::Error(503, "busy", "try later"),
       "xAI transcription failed (HTTP 503)",
       "The speech service didn’t answer. Hold the keys and try again in a "
       "moment."},
      {"no-key", "", testkit::HttpReply::Json(200, *js::Parse(kWords)),
       "Sign in to narrate (kestrine → Settings → Account), or put your own "
       "xAI key in ~/.kestrine/keys.json",
       "Sign in here, then hold the keys again."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.keys.empty()) {
      std::filesystem::remove(Home() + "/keys.json");
    } else {
      std::ofstream(Home() + "/keys.json") << c.keys;
    }
    stt_.Route("POST", "/v1/stt", c.stt);
    narrate();
    EXPECT_TRUE(page->WaitForText(c.said, "#screen-body .err", kRoadWait))
        << page->Text("#screen-body") << MacLog();
    EXPECT_TRUE(page->WaitForText(c.todo, "#screen-body"))
        << page->Text("#screen-body");
    EXPECT_TRUE(page->WaitForText("Or skip this step", "#screen-body"));
    ASSERT_NO_FATAL_FAILURE(Looks(*page, "setup-8-" + c.what));
  }

  // Signed out: the page starts the sign-in, shows its code, opens its
  // page, and sees it finish.
  ASSERT_NO_FATAL_FAILURE(Press(*page, "Sign in"));
  ASSERT_TRUE(
      testkit::WaitUntil([&] { return accounts.Devices().size() == 1; }));
  const testkit::StartedDevice device = accounts.Devices()[0];
  EXPECT_TRUE(page->WaitForText(device.user_code, "#screen-body .code"))
      << page->Text("#screen-body");
  ASSERT_NO_FATAL_FAILURE(Press(*page, "Open the sign-in page"));
  EXPECT_TRUE(Opened(*app, accounts.url()));
  ASSERT_NO_FATAL_FAILURE(Looks(*page, "setup-8-signing-in"));
  ASSERT_TRUE(accounts.Confirm(device.user_code));
  EXPECT_TRUE(page->WaitForText("Signed in. Hold the keys and try again.",
                                "#screen-body"))
      << page->Text("#screen-body") << hub.Log();
  // The sign-in was what the failure asked for: its red line goes with the
  // words that asked for it.
  EXPECT_TRUE(page->WaitFor("!document.querySelector('#screen-body .err')"))
      << page->Text("#screen-body");
  EXPECT_EQ(page->Text("#screen-body").find("Sign in"), std::string::npos)
      << page->Text("#screen-body");
  ASSERT_NO_FATAL_FAILURE(Looks(*page, "setup-8-signed-in"));

  // Held again, the narration goes through the account.
  accounts.http().Route("POST", "/v1/narrate",
                        testkit::HttpReply::Json(200, *js::Parse(kWords)));
  narrate();
  EXPECT_TRUE(page->WaitForText("make this card green", "#screen-body .said",
                                kRoadWait))
      << page->Text("#screen-body") << MacLog();
  EXPECT_FALSE(page->Eval("!!document.querySelector('#screen-body .err')")
                   .value_or(js::Value(true))
                   .AsBool())
      << page->Text("#screen-body");
  ASSERT_NO_FATAL_FAILURE(Looks(*page, "setup-8-narrated-signed-in"));
  EXPECT_EQ(PageErrors(*app), "");
}

// Setup worked by keys alone leaves the focus on a control, its ring
// showing, after every action: Continue and a step of the list keep it,
// to go on again; a step's own action keeps it while its request runs
// ("Add to Chrome"); and where a redraw takes the focused button away (a
// permission came, the sign-in code came, the sign-in finished), the
// screen's own action takes it, else the way on.
TEST_F(SetupPageTest, KeysLeaveTheFocusOnAControlAfterEveryAction) {
  testkit::AccountsServer accounts;
  accounts.SetDeviceTiming(0.2, 600);
  e2e::HubProcess hub(Home(), {{"HOME", User()},
                               {"KESTRINE_ACCOUNTS_URL", accounts.url()},
                               {"KESTRINE_NO_BROWSER", "1"}});
  ASSERT_TRUE(hub.WaitListening()) << hub.Log();
  auto app = StartApp(
      FirstRun(R"("accessibility": false, "screenRecording": true)", voice_),
      env_);
  auto page = PageDriver::Of(*app, "setup");
  ASSERT_NE(page, nullptr);
  ASSERT_TRUE(page->WaitForText("Step 1 of 9", "#screen-count"))
      << page->Text();
  // The focus, settled, on the control whose text is `words` ("" for any
  // control).
  const auto focus_on = [&](const std::string& words) -> std::string {
    std::string problem = page->SettledFocus();
    if (!problem.empty() || words.empty()) return problem;
    if (!page->WaitFor("document.activeElement.innerText === " +
                       js::QuoteString(words))) {
      return "the focus is on " +
             js::Str(page->Eval("document.activeElement.innerText")
                         .value_or(js::Value())) +
             ", not " + words;
    }
    return "";
  };
  // Puts the focus on the screen's button whose text is `words`.
  const auto focus = [&](const std::string& words) {
    ASSERT_TRUE(page->WaitFor(
        "[...document.querySelectorAll('#screen-body button')].some("
        "b => b.innerText === " +
        js::QuoteString(words) + ")"))
        << words << "\n"
        << page->Text();
    ASSERT_TRUE(Ok(
        page->Eval("[...document.querySelectorAll('#screen-body button')].find("
                   "b => b.innerText === " +
                   js::QuoteString(words) + ").focus({focusVisible: true})")));
  };

  // The page opens on its way forward; Enter goes on, and the focus stays
  // there to go on again.
  EXPECT_TRUE(page->WaitFor("document.activeElement.id === 'next'"))
      << js::Str(page->Eval("document.activeElement.id").value_or(js::Value()));
  ASSERT_TRUE(Ok(page->Eval(
      "document.getElementById('next').focus({focusVisible: true})")));
  ASSERT_TRUE(Ok(page->Press("Enter")));
  ASSERT_TRUE(page->WaitForText("Step 2 of 9", "#screen-count"));
  EXPECT_EQ(focus_on("Skip for now"), "");
  // Accessibility: its action keeps the focus, and when the permission
  // comes and the action goes, the way on has it.
  ASSERT_NO_FATAL_FAILURE(focus("Open Accessibility settings"));
  ASSERT_TRUE(Ok(page->Press("Enter")));
  EXPECT_TRUE(Opened(*app, "Privacy_Accessibility"));
  EXPECT_EQ(focus_on("Open Accessibility settings"), "");
  app->Send(R"({"type": "permissions", "accessibility": true})");
  ASSERT_TRUE(
      page->WaitForText("Accessibility is on for Kestrine.", "#screen-body"));
  EXPECT_EQ(focus_on("Continue"), "");

  // A step of the list keeps the focus; the extension's store page opens
  // with the focus where it was.
  ASSERT_TRUE(Ok(
      page->Eval("document.querySelector('#step-list li:nth-child(5) button')"
                 ".focus({focusVisible: true})")));
  ASSERT_TRUE(Ok(page->Press("Enter")));
  ASSERT_TRUE(page->WaitForText("Step 5 of 9", "#screen-count"));
  EXPECT_EQ(focus_on("Browser extension"), "");
  ASSERT_NO_FATAL_FAILURE(focus("Add to Chrome"));
  ASSERT_TRUE(Ok(page->Press("Enter")));
  EXPECT_TRUE(Opened(*app, "chromewebstore.google.com"));
  EXPECT_EQ(focus_on("Add to Chrome"), "");

  // A practice narration that asks for a sign-in: the code's page takes
  // the focus when the code comes, and the way on when the sign-in is
  // done.
  ASSERT_TRUE(Ok(
      page->Eval("document.querySelector('#step-list li:nth-child(8) button')"
                 ".focus({focusVisible: true})")));
  ASSERT_TRUE(Ok(page->Press("Enter")));
  ASSERT_TRUE(page->WaitForText("Step 8 of 9", "#screen-count"));
  ASSERT_TRUE(Ok(page->Eval(
      "hostEvent({type: 'narration', error: 'Sign in to narrate', code: "
      "'narrate_signed_out'})")));
  ASSERT_NO_FATAL_FAILURE(focus("Sign in"));
  ASSERT_TRUE(Ok(page->Press("Enter")));
  ASSERT_TRUE(
      testkit::WaitUntil([&] { return accounts.Devices().size() == 1; }));
  EXPECT_EQ(focus_on("Open the sign-in page"), "");
  ASSERT_NO_FATAL_FAILURE(Looks(*page, "setup-keys-signing-in"));
  ASSERT_TRUE(accounts.Confirm(accounts.Devices()[0].user_code));
  ASSERT_TRUE(page->WaitForText("Signed in. Hold the keys and try again.",
                                "#screen-body"))
      << page->Text("#screen-body") << hub.Log();
  EXPECT_EQ(focus_on("Skip for now"), "");
  ASSERT_NO_FATAL_FAILURE(Looks(*page, "setup-keys-signed-in"));

  // On to the end, by keys.
  ASSERT_TRUE(Ok(page->Press("Enter")));
  ASSERT_TRUE(page->WaitForText("Step 9 of 9", "#screen-count"));
  EXPECT_EQ(focus_on("Finish"), "");
  // Finish closes the window as Enter goes down; its release finds none.
  ASSERT_TRUE(Ok(page->PressToClose("Enter")));
  EXPECT_TRUE(WaitMacLog("setup: hidden done")) << MacLog();
  EXPECT_TRUE(app->Wait("window", [](const js::Object& e) {
    return js::Str(e.Get("name")) == "setup" &&
           e.Get("visible") == js::Value(false);
  }));
  EXPECT_EQ(PageErrors(*app), "");
}

}  // namespace
}  // namespace kst::mac
