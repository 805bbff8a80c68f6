// Narration runs in a hub of this process: a speech-to-text server on
// 127.0.0.1 stands in for xAI, and a clock moved by hand stands in for the
// stop's pause and the kept recording's hour, so that what lands inside
// them is shown without waiting.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/base64.h"
#include "hub/narration/narration.h"
#include "hub/narration/narration_ops.h"
#include "hub/narration/test_narration_clock.h"
#include "hub/picks/picks.h"
#include "hub/picks/test_picks.h"
#include "hub/test_conns.h"
#include "js/json.h"
#include "task/mutex.h"
#include "task/thread_annotations.h"
#include "testkit/http_server.h"
#include "testkit/testkit.h"

namespace kst::hub {
namespace {

namespace fs = std::filesystem;
using testkit::HttpReply;
using testkit::LineClient;

// The recording began at this moment.
constexpr double kStartedAt = 1700000000000;

// What the speech server hears by default: the picks 0.35 s and 0.9 s
// into the recording land between its words.
constexpr std::string_view kHeard =
    R"({"text":"make this bigger","words":[{"text":"make","start":0.1,"end":0.3},)"
    R"({"text":"this","start":0.4,"end":0.6},{"text":"bigger","start":1.0,"end":1.3}]})";

// A narrated pick `ms` into the recording with a screenshot; `members`
// (beginning with a comma) carry its data and anything else.
std::string NarratedPick(
    double ms, std::string_view members = R"(,"data":{"tag":"button"})") {
  return R"({"id":"p","op":"pick","narrate":true,"at":)" +
         js::NumberString(kStartedAt + ms) + R"(,"png":")" +
         std::string(kPngBase64) + "\"" + std::string(members) + "}";
}

// The reply to the request sent last on `c`; pushes before it are dropped.
js::Value NextReply(LineClient& c) {
  while (true) {
    js::Value line = c.ReadValue();
    if (!line.IsObject() || !js::Get(line, "type").IsString()) return line;
  }
}

// The `narrating` pushes `c` has been sent so far, as compact JSON: a
// request sent now is answered after everything already on its way.
std::vector<std::string> NarratingSoFar(LineClient& c) {
  c.Send(R"({"id":"probe","op":"sessions"})");
  std::vector<std::string> pushes;
  while (true) {
    const js::Value line = c.ReadValue();
    if (line.IsUndefined()) {
      ADD_FAILURE() << "no reply to the probe";
      return pushes;
    }
    if (js::Get(line, "replyTo") == js::Value("probe")) return pushes;
    if (js::Get(line, "type") == js::Value("narrating")) {
      pushes.push_back(js::Stringify(line));
    }
  }
}

HubOptions WithClock(NarrationClock* clock) {
  HubOptions options;
  options.narration_clock = clock;
  return options;
}

class NarrationRunsTest : public ::testing::Test {
 protected:
  NarrationRunsTest() { Hears(kHeard); }
  // Sleeps on the fake clock would hold the hub's end up. The hub ends
  // before the environment it reads is put back.
  void TearDown() override {
    clock_.Release();
    h_.t().Close();
  }

  void Hears(std::string_view json) {
    stt_.Route("POST", "/v1/stt", HttpReply::Json(200, *js::Parse(json)));
  }

  static js::Value Ask(LineClient& c, std::string_view request) {
    return PicksHub::Ask(c, request);
  }
  std::unique_ptr<LineClient> Hello(std::string_view members) {
    auto c = h_.Connect();
    Ask(*c, R"({"id":"hi","op":"hello",)" + std::string(members) + "}");
    return c;
  }
  // Starts a run with the request members `members`; its id.
  static std::string Start(LineClient& c, std::string_view members = "") {
    return js::Str(js::Get(Ask(c, R"({"id":"s","op":"narrate_start")" +
                                      std::string(members) + "}"),
                           "result", "id"));
  }
  // The result of `op` (narrate_lock, narrate_cancel) for the run `id`.
  static js::Value RunOp(LineClient& c, std::string_view op,
                         const std::string& id) {
    return js::Get(Ask(c, R"({"id":"o","op":")" + std::string(op) +
                              R"(","narration":")" + id + "\"}"),
                   "result");
  }
  static std::string Pick(LineClient& c, const std::string& request) {
    return js::Str(js::Get(Ask(c, request), "result", "id"));
  }
  static void SendStop(LineClient& c, const std::string& id) {
    c.Send(R"({"id":"stop","op":"narrate_stop","narration":")" + id +
           R"(","mime":"audio/wav","startedAt":)" +
           js::NumberString(kStartedAt) + R"(,"audio":")" +
           EncodeBase64("RIFF and some speech") + "\"}");
  }
  // Waits until `n` stops pause, then ends their pauses.
  void EndPause(int n = 1) {
    ASSERT_TRUE(testkit::WaitUntil([&] { return clock_.Sleepers() == n; }));
    clock_.Advance(kStopPause);
  }
  js::Value Stop(LineClient& c, const std::string& id) {
    SendStop(c, id);
    EndPause();
    return NextReply(c);
  }
  // A narration without picks; the stop's reply.
  js::Value Narrate(LineClient& c) { return Stop(c, Start(c)); }
  bool Held(const std::string& pick) {
    bool held = false;
    h_.t().Task([&] {
      h_.hub().AssertHeld();
      held = FindPick(h_.hub(), pick) != nullptr;
    });
    return held;
  }

  FakeNarrationClock clock_;
  testkit::HttpServer stt_;
  PicksHub h_{WithClock(&clock_)};
  testkit::ScopedEnv home_{"KESTRINE_HOME", h_.home()};
  testkit::ScopedEnv xai_{"XAI_API_KEY", "xai-test"};
  testkit::ScopedEnv stt_url_{"KESTRINE_XAI_STT_URL", stt_.url() + "/v1/stt"};
  testkit::ScopedEnv together_{"TOGETHER_API_KEY", std::nullopt};
  testkit::ScopedEnv accounts_{"KESTRINE_ACCOUNTS_URL", "http://127.0.0.1:9"};
};

// `narrating` goes to the browsers of this machine and to the desktops,
// never to a linked machine's uplink or a plain client; a practice run
// tells nobody but that it went hands-free.
TEST_F(NarrationRunsTest, NarratingReachesLocalBrowsersAndDesktops) {
  auto browser = Hello(R"("role":"browser")");
  auto uplink = Hello(R"("role":"browser","uplink":true)");
  auto desktop = Hello(R"("role":"desktop")");
  auto client = h_.Connect();
  LineClient* const everyone[] = {browser.get(), uplink.get(), desktop.get(),
                                  client.get()};
  for (LineClient* c : everyone) NarratingSoFar(*c);

  EXPECT_EQ(Start(*client), "nr1");
  EXPECT_EQ(RunOp(*client, "narrate_lock", "nr1"), js::Value(true));
  // A new run abandons the first, which can no longer go hands-free.
  EXPECT_EQ(Start(*client), "nr2");
  EXPECT_EQ(RunOp(*client, "narrate_lock", "nr1"), js::Value(false));
  EXPECT_EQ(RunOp(*client, "narrate_cancel", "nr2"), js::Value(true));
  const std::vector<std::string> told = {
      R"({"type":"narrating","id":"nr1","on":true})",
      R"({"type":"narrating","id":"nr1","on":true,"locked":true})",
      R"({"type":"narrating","id":"nr2","on":true})",
      R"({"type":"narrating","id":"nr2","on":false})"};
  EXPECT_EQ(NarratingSoFar(*browser), told);
  EXPECT_EQ(NarratingSoFar(*desktop), told);
  EXPECT_EQ(NarratingSoFar(*uplink), std::vector<std::string>{});
  EXPECT_EQ(NarratingSoFar(*client), std::vector<std::string>{});

  EXPECT_EQ(Start(*client, R"(,"practice":true)"), "nr3");
  EXPECT_EQ(RunOp(*client, "narrate_lock", "nr3"), js::Value(true));
  EXPECT_EQ(RunOp(*client, "narrate_cancel", "nr3"), js::Value(true));
  EXPECT_EQ(NarratingSoFar(*desktop),
            std::vector<std::string>{
                R"({"type":"narrating","id":"nr3","on":true,"locked":true})"});
  const TestLog& log = h_.t().log();
  EXPECT_EQ(log.Lines(" narrate nr1 hands-free").size(), 1u) << log.Text();
  EXPECT_EQ(log.Lines(" narrate nr3 started (practice)").size(), 1u)
      << log.Text();
  EXPECT_EQ(log.Lines(" narrate nr2 cancelled 0 pick(s) dropped").size(), 1u)
      << log.Text();
}

// A practice run is delivered with its mark and told to nobody; when it
// cannot be transcribed its picks go and nothing is kept.
TEST_F(NarrationRunsTest, PracticeRunsAreMarkedAndNeverKept) {
  auto desktop = Hello(R"("role":"desktop")");
  auto picker = h_.Connect();
  const std::string id = Start(*desktop, R"(,"practice":true)");
  EXPECT_EQ(Pick(*picker, NarratedPick(350)), "kst_1");
  const js::Value done = Stop(*desktop, id);
  EXPECT_EQ(js::Stringify(js::Get(done, "result", "practice")), "true")
      << js::Stringify(done);
  const js::Object& reply = js::Get(done, "result").AsObject();
  EXPECT_EQ(reply.Keys().back(), "practice");
  EXPECT_EQ(js::Get(done, "result", "text"),
            js::Value("make [element #1] this bigger"));
  EXPECT_EQ(NarratingSoFar(*desktop), std::vector<std::string>{});

  // xAI refuses the key and there is no account to fall back on.
  stt_.Route("POST", "/v1/stt", HttpReply::Json(401, js::NewObject()));
  const std::string second = Start(*desktop, R"(,"practice":true)");
  EXPECT_EQ(Pick(*picker, NarratedPick(350)), "kst_2");
  const js::Value failed = Stop(*desktop, second);
  EXPECT_EQ(js::Get(failed, "code"), js::Value("own_key_refused"))
      << js::Stringify(failed);
  EXPECT_TRUE(js::Get(failed, "data", "kept").IsUndefined())
      << js::Stringify(failed);
  EXPECT_FALSE(Held("kst_2"));
  ASSERT_TRUE(
      testkit::WaitUntil([&] { return !fs::exists(h_.Shot("kst_2")); }));
  EXPECT_FALSE(fs::exists(h_.home() + "/narrations"));
  EXPECT_EQ(
      js::Get(Ask(*desktop, R"({"id":1,"op":"narrate_retry","narration":")" +
                                second + "\"}"),
              "code"),
      js::Value("no_narration"));
}

// A narrated pick that lands while the stop pauses joins the stopping run
// and is delivered with it; one after the pause joins nothing, and one
// made for a run started meanwhile joins that run.
TEST_F(NarrationRunsTest, PicksLandingInTheStopPauseJoinTheStoppingRun) {
  auto desktop = Hello(R"("role":"desktop")");
  auto picker = h_.Connect();
  const std::string id = Start(*desktop);
  EXPECT_EQ(Pick(*picker, NarratedPick(350)), "kst_1");
  SendStop(*desktop, id);
  ASSERT_TRUE(testkit::WaitUntil([&] { return clock_.Sleepers() == 1; }));
  // The user clicked just before letting go.
  EXPECT_EQ(Pick(*picker, NarratedPick(900)), "kst_2");
  clock_.Advance(kStopPause);
  const js::Value done = NextReply(*desktop);
  EXPECT_EQ(js::Stringify(js::Get(done, "result", "picks")),
            R"(["kst_1","kst_2"])")
      << js::Stringify(done);
  EXPECT_EQ(js::Get(done, "result", "text"),
            js::Value("make [element #1] this [element #2] bigger"));

  // After the pause: no run takes it; it waits in the list.
  EXPECT_EQ(Pick(*picker, NarratedPick(1000)), "kst_3");
  EXPECT_EQ(RunOp(*desktop, "narrate_cancel", id), js::Value(false));
  EXPECT_TRUE(Held("kst_3"));

  // A run started during another's pause takes the picks from then on.
  const std::string second = Start(*desktop);
  SendStop(*desktop, second);
  ASSERT_TRUE(testkit::WaitUntil([&] { return clock_.Sleepers() == 1; }));
  auto other = h_.Connect();
  const std::string third = Start(*other);
  EXPECT_EQ(Pick(*picker, NarratedPick(350)), "kst_4");
  clock_.Advance(kStopPause);
  EXPECT_EQ(js::Stringify(js::Get(NextReply(*desktop), "result", "picks")),
            "[]");
  EXPECT_EQ(RunOp(*other, "narrate_cancel", third), js::Value(true));
  EXPECT_EQ(h_.t()
                .log()
                .Lines(" narrate " + third + " cancelled 1 pick(s) dropped")
                .size(),
            1u)
      << h_.t().log().Text();
  EXPECT_FALSE(Held("kst_4"));
}

// Silence drops the run's picks and delivers nothing; timed words with an
// empty text count as heard.
TEST_F(NarrationRunsTest, NothingHeardDropsThePicks) {
  Hears(R"({"text":"  \n","words":[]})");
  auto desktop = Hello(R"("role":"desktop")");
  auto picker = h_.Connect();
  const std::string id = Start(*desktop);
  for (double ms : {100, 200, 300}) Pick(*picker, NarratedPick(ms));
  EXPECT_EQ(
      js::Stringify(Stop(*desktop, id)),
      R"({"replyTo":"stop","result":{"text":"","session":null,"label":null,"picks":[],"apps":[]}})");
  EXPECT_EQ(h_.t()
                .log()
                .Lines(" narrate " + id + " heard nothing, 3 pick(s) dropped")
                .size(),
            1u)
      << h_.t().log().Text();
  for (const char* pick : {"kst_1", "kst_2", "kst_3"}) EXPECT_FALSE(Held(pick));
  ASSERT_TRUE(testkit::WaitUntil([&] {
    return !fs::exists(h_.Shot("kst_1")) && !fs::exists(h_.Shot("kst_3"));
  }));
  h_.t().Task([&](Hub& hub) {
    hub.AssertHeld();
    EXPECT_TRUE(hub.narration.done.empty());
  });

  Hears(R"({"text":"","words":[{"text":"there","start":0.1,"end":0.3}]})");
  const std::string heard = Start(*desktop);
  Pick(*picker, NarratedPick(500));
  const js::Value done = Stop(*desktop, heard);
  EXPECT_EQ(js::Get(done, "result", "session"), js::Value("clipboard"))
      << js::Stringify(done);
  EXPECT_EQ(js::Get(done, "result", "text"), js::Value("there [element #4]"));
}

// The hub keeps the last 50 finished narrations, whether finished here or
// handed over by a linked machine.
TEST_F(NarrationRunsTest, FiftyNarrationsAreKept) {
  h_.AddSession("s_1", "claude · app");
  auto desktop = Hello(R"("role":"desktop")");
  auto uplink = Hello(R"("role":"browser","uplink":true)");
  const std::string first = Start(*desktop);
  EXPECT_EQ(js::Get(Stop(*desktop, first), "result", "session"),
            js::Value("s_1"));
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(
        js::Get(Ask(*uplink,
                    R"({"id":1,"op":"narration","session":"s_1","text":"n"})"),
                "result"),
        js::Value(true));
  }
  h_.t().Task([&](Hub& hub) {
    hub.AssertHeld();
    ASSERT_EQ(hub.narration.done.size(), 50u);
    EXPECT_EQ(hub.narration.done.front().id, "nr2");
    EXPECT_EQ(hub.narration.done.back().id, "nr51");
  });
}

// A kept recording waits an hour: just before its end a retry still finds
// it; at the end its picks go and its file stays; a retry that delivered
// it first leaves the hour's end nothing to do.
TEST_F(NarrationRunsTest, AKeptRecordingWaitsAnHour) {
  stt_.Route("POST", "/v1/stt", HttpReply::Json(503, js::NewObject()));
  auto desktop = Hello(R"("role":"desktop")");
  auto picker = h_.Connect();
  const std::string id = Start(*desktop);
  Pick(*picker, NarratedPick(350));
  Pick(*picker, NarratedPick(900));
  const js::Value failed = Stop(*desktop, id);
  EXPECT_EQ(js::Get(failed, "code"), js::Value("transcription_unavailable"))
      << js::Stringify(failed);
  const std::string file = js::Str(js::Get(failed, "data", "file"));
  ASSERT_TRUE(fs::exists(file)) << js::Stringify(failed);
  const std::string retry =
      R"({"id":"r","op":"narrate_retry","narration":")" + id + "\"}";

  clock_.Advance(std::chrono::minutes(59));
  EXPECT_EQ(js::Get(Ask(*desktop, retry), "code"),
            js::Value("transcription_unavailable"));
  EXPECT_TRUE(Held("kst_1"));
  clock_.Advance(std::chrono::minutes(1));
  ASSERT_TRUE(
      testkit::WaitUntil([&] { return !Held("kst_1") && !Held("kst_2"); }));
  EXPECT_EQ(
      h_.t()
          .log()
          .Lines(" narrate " + id +
                 " kept an hour, its picks dropped; the recording stays in " +
                 file)
          .size(),
      1u)
      << h_.t().log().Text();
  EXPECT_TRUE(fs::exists(file));
  EXPECT_NE(
      js::Str(js::Get(Ask(*desktop, retry), "error")).find("no longer waiting"),
      std::string::npos);

  const std::string second = Start(*desktop);
  Pick(*picker, NarratedPick(350));
  ASSERT_EQ(js::Get(Stop(*desktop, second), "data", "kept"), js::Value(true));
  clock_.Advance(std::chrono::minutes(59));
  const js::Value done =
      Ask(*desktop, R"({"id":"r2","op":"narrate_retry","narration":")" +
                        second + R"(","text":"make it blue"})");
  EXPECT_EQ(js::Stringify(js::Get(done, "result", "picks")), R"(["kst_3"])")
      << js::Stringify(done);
  EXPECT_EQ(clock_.Timers(), 0u);
  clock_.Advance(std::chrono::minutes(1));
  EXPECT_TRUE(Held("kst_3"));
  EXPECT_TRUE(
      h_.t().log().Lines(" narrate " + second + " kept an hour").empty());
}

// The browser's next command `name`; commands of other names before it
// are dropped (snapshots of the picks, say).
js::Value NextCommand(LineClient& browser, std::string_view name) {
  while (true) {
    const js::Value cmd = browser.ReadUntil("type", "cmd");
    if (cmd.IsUndefined() || js::Get(cmd, "cmd") == js::Value(name)) return cmd;
  }
}

// The browser's next command `name`, answered with `result` (JSON).
void AnswerCommand(LineClient& browser, std::string_view name,
                   std::string_view result) {
  const js::Value cmd = NextCommand(browser, name);
  ASSERT_FALSE(cmd.IsUndefined()) << "no " << name;
  browser.Send(R"({"replyTo":")" + js::Str(js::Get(cmd, "cmdId")) +
               R"(","result":)" + std::string(result) + "}");
}

class NarrationSessionTest : public NarrationRunsTest {
 protected:
  NarrationSessionTest() {
    h_.AddSession("s_1", "claude · app");
    h_.AddSession("s_2", "claude · web");
  }
  // A connection that watches `session`.
  std::unique_ptr<LineClient> Watch(const std::string& session) {
    auto c = h_.Connect();
    ConnRef conn = h_.LastConn();
    h_.t().Task([&] {
      h_.hub().AssertHeld();
      conn->watch = session;
    });
    return c;
  }
  // A narration without picks started with `front` (JSON); the stop's
  // reply once `between` has played its part (the hub's questions are
  // asked after the pause).
  js::Value Narrate(LineClient& c, std::string_view front,
                    const std::function<void()>& between = nullptr) {
    const std::string id = Start(c, R"(,"front":)" + std::string(front));
    SendStop(c, id);
    EndPause();
    if (between) between();
    return NextReply(c);
  }
};

// Without picks, the owner of the browser's active tab decides; a tab of
// nobody's that can be picked in is handed to the session chosen by the
// rules that follow (here the session the user last picked for).
TEST_F(NarrationSessionTest, TheActiveTabDecidesWithoutPicks) {
  auto browser = Hello(R"("role":"browser")");
  auto watcher = Watch("s_2");
  auto client = h_.Connect();
  constexpr std::string_view kChrome =
      R"({"bundleId":"com.google.Chrome","browser":true})";
  const js::Value owned = Narrate(*client, kChrome, [&] {
    AnswerCommand(*browser, "active_tab",
                  R"({"tabId":4,"owner":"s_2","injectable":true})");
  });
  EXPECT_EQ(
      js::Stringify(js::Get(owned, "result")),
      R"({"text":"make this bigger","session":"s_2","label":"claude · web","picks":[],"apps":[]})");
  EXPECT_EQ(js::Get(watcher->ReadUntil("type", "narration"), "text"),
            js::Value("make this bigger"));

  // The user last picked for s_1.
  Ask(*client, R"({"id":"p","op":"pick","session":"s_1","data":{"tag":"a"}})");
  const js::Value assigned = Narrate(*client, kChrome, [&] {
    AnswerCommand(*browser, "active_tab",
                  R"({"tabId":4,"owner":null,"injectable":true})");
  });
  EXPECT_EQ(js::Get(assigned, "result", "session"), js::Value("s_1"))
      << js::Stringify(assigned);
  EXPECT_EQ(js::Stringify(js::Get(assigned, "result", "apps")), "[]");
  const js::Value assign = NextCommand(*browser, "assign_tabs");
  EXPECT_EQ(js::Stringify(js::Get(assign, "tabIds")), "[4]");
  EXPECT_EQ(js::Get(assign, "session"), js::Value("s_1"));
  // The reply went out before; a refusal is only logged.
  browser->Send(R"({"replyTo":")" + js::Str(js::Get(assign, "cmdId")) +
                R"(","error":"tab 4 is gone"})");
  EXPECT_TRUE(testkit::WaitUntil([&] {
    return h_.t()
               .log()
               .Lines(" narrate: assigning tabs failed tab 4 is gone")
               .size() == 1;
  })) << h_.t().log().Text();
}

// Without picks and without a browser in front, the front app's route
// decides; an app without a live route is moved to the session the
// desktop chose.
TEST_F(NarrationSessionTest, TheFrontAppsRouteOrTheDesktopsChoiceDecides) {
  auto desktop = Hello(R"("role":"desktop")");
  auto client = h_.Connect();
  const js::Value routed =
      Narrate(*client, R"({"bundleId":"com.example.editor","owner":"s_2"})");
  EXPECT_EQ(js::Get(routed, "result", "session"), js::Value("s_2"))
      << js::Stringify(routed);
  EXPECT_EQ(js::Stringify(js::Get(routed, "result", "apps")), "[]");

  const js::Value chosen = Narrate(
      *client, R"({"bundleId":"com.example.editor","owner":"s_9"})", [&] {
        const js::Value ask = desktop->ReadUntil("type", "choose");
        EXPECT_EQ(js::Stringify(js::Get(ask, "where")),
                  R"({"kind":"narration","title":"your narration"})");
        Ask(*desktop, R"({"id":"c","op":"chosen","choice":")" +
                          js::Str(js::Get(ask, "id")) +
                          R"(","session":"s_1"})");
      });
  EXPECT_EQ(js::Get(chosen, "result", "session"), js::Value("s_1"))
      << js::Stringify(chosen);
  EXPECT_EQ(js::Stringify(js::Get(chosen, "result", "apps")),
            R"(["com.example.editor"])");
}

// The first pick with a known session routes the narration; the other
// picks bring their app and their tab (once, whatever type its id has)
// along, and a pick already there brings nothing.
TEST_F(NarrationSessionTest, PicksRouteTheNarrationAndBringTheirTabsAndApps) {
  auto browser = Hello(R"("role":"browser")");
  auto watcher = Watch("s_1");
  auto client = h_.Connect();
  const std::string id = Start(*client);
  Pick(
      *client,
      NarratedPick(
          100,
          R"(,"data":{"kind":"app","app":{"bundleId":"com.example.editor"}})"));
  Pick(*client, NarratedPick(200, R"(,"tabId":7,"data":{"tag":"a"})"));
  Pick(*client, NarratedPick(300, R"(,"tabId":"7","data":{"tag":"b"})"));
  Pick(*client,
       NarratedPick(350, R"(,"tabId":9,"session":"s_1","data":{"tag":"c"})"));
  const js::Value done = Stop(*client, id);
  EXPECT_EQ(js::Get(done, "result", "session"), js::Value("s_1"))
      << js::Stringify(done);
  EXPECT_EQ(js::Stringify(js::Get(done, "result", "apps")),
            R"(["com.example.editor"])");
  const js::Value assign = NextCommand(*browser, "assign_tabs");
  EXPECT_EQ(js::Stringify(js::Get(assign, "tabIds")), "[7]");
  EXPECT_EQ(js::Get(assign, "session"), js::Value("s_1"));
  const js::Value pushed = watcher->ReadUntil("type", "narration");
  EXPECT_EQ(js::Arr(js::Get(pushed, "picks")).size(), 4u);
}

// With sessions and no way to choose, the narration is recorded but goes
// nowhere; with no session at all it goes to the clipboard.
TEST_F(NarrationRunsTest, WithoutAChoiceANarrationStaysUnroutedOrIsCopied) {
  auto client = h_.Connect();
  const js::Value first = Narrate(*client);
  EXPECT_EQ(js::Get(first, "result", "session"), js::Value("clipboard"))
      << js::Stringify(first);
  EXPECT_EQ(js::Get(first, "result", "label"), js::Value("Clipboard"));
  const js::Value second = Narrate(*client);
  EXPECT_EQ(js::Get(second, "result", "label"), js::Value("Clipboard (2)"))
      << js::Stringify(second);

  h_.AddSession("s_1", "claude · app");
  h_.AddSession("s_2", "claude · web");
  const std::string id = Start(*client);
  Pick(*client, NarratedPick(350));
  const js::Value unrouted = Stop(*client, id);
  EXPECT_EQ(
      js::Stringify(js::Get(unrouted, "result")),
      R"({"text":"make [element #1] this bigger","session":null,"label":null,"picks":["kst_1"],"apps":[]})");
  EXPECT_EQ(
      h_.t()
          .log()
          .Lines(" narrate " + id + " -> (unrouted) 1 pick(s), heard (own) ")
          .size(),
      1u)
      << h_.t().log().Text();
  h_.t().Task([&](Hub& hub) {
    hub.AssertHeld();
    const PickRef p = FindPick(hub, "kst_1");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->session, "");
    EXPECT_EQ(p->narration, id);
    EXPECT_FALSE(p->narrate);
    EXPECT_EQ(hub.narration.done.back().id, id);
  });
}

// A narration for a linked machine's session goes nowhere when that hub is
// too old to hear narrations, not even its picks; when the narration is
// refused over there, the picks already handed over stay there and the
// error names the machine.
TEST_F(NarrationRunsTest, HandingOverFailsWithTheMachinesName) {
  auto peer = [&](const std::string& host, const std::string& hello) {
    TestConn link = LinkConn(h_.t(), "d:" + host);
    EXPECT_EQ(
        js::Get(hub::Ask(*link.client,
                         R"({"id":1,"op":"hello","role":"peer","host":")" +
                             host + "\"" + hello + "}"),
                "result", "linked"),
        js::Value(true));
    hub::Ask(
        *link.client,
        R"({"id":2,"op":"peer_sessions","sessions":[{"id":"s_7","label":"claude · app"}]})");
    return link;
  };
  TestConn old = peer("mini", "");
  TestConn box = peer("box", R"(,"version":"0.2.15")");
  auto desktop = Hello(R"("role":"desktop")");

  const std::string first = Start(*desktop);
  Pick(*desktop,
       NarratedPick(350, R"(,"session":"mini/s_7","data":{"tag":"a"})"));
  const js::Value too_old = Stop(*desktop, first);
  EXPECT_TRUE(
      js::Str(js::Get(too_old, "error"))
          .starts_with("Kestrine on mini is too old to hear narrations: "
                       "update it there ("))
      << js::Stringify(too_old);
  // Nothing reached it: the next line it gets answers its own request.
  EXPECT_EQ(js::Get(hub::Ask(*old.client,
                             R"({"id":3,"op":"peer_sessions","sessions":[]})"),
                    "replyTo"),
            js::Value(3));

  const std::string second = Start(*desktop);
  Pick(*desktop,
       NarratedPick(350, R"(,"session":"box/s_7","data":{"tag":"a"})"));
  SendStop(*desktop, second);
  EndPause();
  const js::Value pick = box.client->ReadUntil("type", "cmd");
  EXPECT_EQ(js::Get(pick, "cmd"), js::Value("pick"));
  EXPECT_EQ(js::Get(pick, "session"), js::Value("s_7"));
  EXPECT_EQ(js::Get(pick, "narrate"), js::Value(true));
  box.client->Send(R"({"replyTo":")" + js::Str(js::Get(pick, "cmdId")) +
                   R"(","result":{"id":"kst_5"}})");
  const js::Value told = box.client->ReadUntil("type", "cmd");
  EXPECT_EQ(js::Get(told, "cmd"), js::Value("narration"));
  EXPECT_EQ(js::Get(told, "text"), js::Value("make [element #5] this bigger"));
  EXPECT_EQ(js::Stringify(js::Get(told, "picks")), R"(["kst_5"])");
  box.client->Send(R"({"replyTo":")" + js::Str(js::Get(told, "cmdId")) +
                   R"(","error":"no session s_7 here"})");
  EXPECT_EQ(
      js::Get(NextReply(*desktop), "error"),
      js::Value("couldn't hand the narration to box: no session s_7 here"));
  // Finished here all the same; nothing waits for a retry.
  h_.t().Task([&](Hub& hub) {
    hub.AssertHeld();
    EXPECT_EQ(hub.narration.done.back().id, second);
    EXPECT_TRUE(hub.narration.kept.empty());
  });
}

// Two retries of one kept narration at once: the one whose transcription
// ends first delivers it, the other is told it already was.
TEST_F(NarrationRunsTest, RacingRetriesDeliverOnce) {
  stt_.Route("POST", "/v1/stt", HttpReply::Json(503, js::NewObject()));
  auto desktop = Hello(R"("role":"desktop")");
  const std::string id = Start(*desktop);
  Pick(*desktop, NarratedPick(350));
  ASSERT_EQ(js::Get(Stop(*desktop, id), "data", "kept"), js::Value(true));

  // The speech server answers each request only once the test lets it.
  struct Gate {
    task::Mutex mu;
    task::CondVar changed;
    int arrived GUARDED_BY(mu) = 0;
    int let_go GUARDED_BY(mu) = 0;
  } gate;
  stt_.Route("POST", "/v1/stt", [&](const testkit::HttpRequest&) {
    task::MutexLock lock(&gate.mu);
    const int ticket = ++gate.arrived;
    gate.changed.SignalAll();
    while (gate.let_go < ticket) gate.changed.Wait(&gate.mu);
    return HttpReply::Json(200, *js::Parse(kHeard));
  });
  auto let = [&](int n) {
    task::MutexLock lock(&gate.mu);
    gate.let_go = n;
    gate.changed.SignalAll();
  };
  auto other = h_.Connect();
  const std::string retry =
      R"({"id":"r","op":"narrate_retry","narration":")" + id + "\"}";
  desktop->Send(retry);
  other->Send(retry);
  ASSERT_TRUE(testkit::WaitUntil([&] {
    task::MutexLock lock(&gate.mu);
    return gate.arrived == 2;
  }));
  // Both transcriptions end; whichever retry takes the hub lock first
  // delivers.
  let(2);
  const js::Value replies[] = {NextReply(*desktop), NextReply(*other)};
  int delivered = 0;
  for (const js::Value& r : replies) {
    if (js::Get(r, "result").IsObject()) {
      ++delivered;
      EXPECT_EQ(js::Stringify(js::Get(r, "result", "picks")), R"(["kst_1"])");
    } else {
      EXPECT_EQ(
          js::Stringify(r),
          R"({"replyTo":"r","error":"That narration was already delivered.","code":"no_narration"})");
    }
  }
  EXPECT_EQ(delivered, 1) << js::Stringify(replies[0])
                          << js::Stringify(replies[1]);
  EXPECT_NE(
      js::Str(js::Get(Ask(*desktop, retry), "error")).find("no longer waiting"),
      std::string::npos);
}

}  // namespace
}  // namespace kst::hub
