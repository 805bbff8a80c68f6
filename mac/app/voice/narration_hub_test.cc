// Narrations through the real hub: the user holds Control+Option through
// the picker's event tap while the headless microphone plays a recording,
// and lets go; the app's hub link on a `kst hub` in a temporary home, a
// speech-to-text server on 127.0.0.1 in place of xAI, the headless
// recogniser for the fallback on this Mac, and an agent that follows its
// session with `kst watch`. The clock of the app's retries is the test's.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "e2e/hub_process.h"
#include "e2e/watch_process.h"
#include "js/json.h"
#include "mac/app/picking/picker.h"
#include "mac/app/shell/hub.h"
#include "mac/app/test_timers.h"
#include "mac/app/voice/narration.h"
#include "mac/app/voice/recorder.h"
#include "mac/app/voice/test_tone.h"
#include "mac/platform/connection.h"
#include "mac/platform/headless/driver.h"
#include "mac/platform/headless/headless.h"
#include "mac/platform/headless/world.h"
#include "testkit/http_server.h"
#include "testkit/testkit.h"

namespace kst::mac {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testkit::HttpReply;

constexpr const char* kWords =
    R"({"text":"make this bigger","words":[{"text":"make","start":0.1,"end":0.3},)"
    R"({"text":"this","start":0.4,"end":0.6},{"text":"bigger","start":1.0,"end":1.3}]})";

class NarrationHubTest : public ::testing::Test {
 protected:
  ~NarrationHubTest() override {
    Narration::current().reset();
    Narration::deps() = saved_;
    headless::SetWorld(headless::World{});
  }

  // The hub with the speech server answering `status`, the app's link
  // connected to it, an agent session followed by `kst watch`, and the
  // narration services on the test's clock.
  void Start(int status, const std::string& speech_fixture) {
    if (status == 200) {
      stt_.Route("POST", "/v1/stt", HttpReply::Json(200, *js::Parse(kWords)));
    } else {
      stt_.Route(
          "POST", "/v1/stt",
          HttpReply::Json(status, js::Value(js::NewObject("error", "busy"))));
    }
    // Two seconds of a tone on the microphone.
    const std::string voice = home_.Write("voice.wav", ToneWav(2));
    auto world = headless::ParseWorld(R"({"audio": {"file": )" +
                                      js::Stringify(js::Value(voice)) +
                                      R"(}, "speech":)" + speech_fixture + "}");
    ASSERT_TRUE(world) << world.error().message();
    headless::SetWorld(std::move(*world));
    hub_process_ = std::make_unique<e2e::HubProcess>(
        home_.path(),
        std::vector<std::pair<std::string, std::optional<std::string>>>{
            {"KESTRINE_XAI_STT_URL", stt_.url() + "/v1/stt"},
            {"XAI_API_KEY", "xai-test"},
            {"TOGETHER_API_KEY", std::nullopt},
            {"KESTRINE_ACCOUNTS_URL", "http://127.0.0.1:9"}});
    ASSERT_TRUE(hub_process_->WaitListening()) << hub_process_->Log();

    // This test stands for the agent process.
    pid_ = std::to_string(getpid());
    agent_ = hub_process_->Connect();
    label_ = js::Str(js::Get(
        e2e::AskReply(*agent_, R"({"id":1,"op":"ensure","pid":)" + pid_ + "}"),
        "result", "label"));
    watch_ = std::make_unique<e2e::Watch>(e2e::StartWatch(home_.path(), pid_));
    ASSERT_EQ(js::Get(watch_->Next(), "type"), js::Value("session"));

    Hub::Deps deps;
    deps.socket = hub_process_->socket();
    deps.connect = platform::UnixConnection;
    deps.start_hub = [](std::function<void(std::shared_ptr<Child>)> done) {
      done(nullptr);
    };
    deps.now = [] { return Hub::Clock::now(); };
    deps.after = [](milliseconds delay, std::function<void()> task) {
      platform::OnMainAfter(delay, std::move(task));
    };
    deps.log = [](std::string_view) {};
    hub_ = std::make_unique<Hub>(std::move(deps));
    hub_->Connect();
    ASSERT_TRUE(
        Serve([&] { return hub_->connected() && !hub_->sessions().empty(); }));

    saved_ = Narration::deps();
    Narration::Deps& d = Narration::deps();
    d.request = [this](const std::string& op, const js::Object& params,
                       Narration::Completion done) {
      ops_.push_back(op);
      hub_->Request(op, params, std::move(done));
    };
    d.toast = [this](const js::Object& spec, std::optional<double> secs) {
      std::string line = js::Stringify(js::Value(spec));
      if (secs) line += " " + js::Stringify(js::Value(*secs));
      toasts_.push_back(line);
    };
    d.wave = [](bool) {};
    d.hide_pill = [] {};
    d.after = [this](milliseconds delay, std::function<void()> task) {
      clock_.After(delay, std::move(task));
    };
    d.now = [this] { return clock_.now(); };
    d.copy = [](const std::string&) {};
    d.log = [](std::string_view) {};
    d.over_setup = [] { return false; };
    d.front = [] { return js::NewObject(); };

    // The picker with its event tap, sending what it sends to this hub.
    // Kept for the life of the process, as the app's is: its tap stays
    // the system's until another replaces it.
    Picker::Deps p = Picker::Shared().deps();
    p.log = [](std::string_view) {};
    p.request = [hub = hub_.get()](const std::string& op,
                                   const js::Object& params,
                                   Picker::Completion done) {
      hub->Request(op, params, std::move(done));
    };
    p.sessions = [] { return RouteSessions{}; };
    p.highlight = [](platform::Rect, const std::string&,
                     const std::optional<Session>&) {};
    p.clear_highlight = [] {};
    p.toast = [](const js::Object&, std::optional<platform::Rect>,
                 std::optional<double>) {};
    p.setup_modifiers = [](ModifierFlags) {};
    auto* picker = new Picker(std::move(p));
    ASSERT_TRUE(picker->Start());
  }

  static void Feed(const std::string& event) {
    headless::Driver::Shared().Feed(*js::ParseObject(event));
  }

  static bool Serve(const std::function<bool()>& done) {
    return headless::RunMainUntil(done, seconds(60));
  }

  // Holds Control+Option while the microphone plays, for two seconds of
  // the test's clock, and lets go.
  void Narrate() {
    Feed(R"({"type": "flags", "modifiers": ["control", "option"]})");
    ASSERT_TRUE(Serve([] {
      return Narration::current() && Narration::current()->id().has_value() &&
             Recorder::Shared().Collected() >=
                 Recorder::kRate;  // half a second
    }));
    clock_.Advance(seconds(2));
    Feed(R"({"type": "flags", "modifiers": []})");
    ASSERT_TRUE(Serve([] { return Narration::current() == nullptr; }));
  }

  void Advance(milliseconds by) { clock_.Advance(by); }

  size_t SttCalls() { return stt_.Requests().size(); }

  // The next narration the agent's watch sees.
  js::Value WatchedNarration() {
    js::Value pushed;
    do {
      pushed = watch_->Next();
    } while (pushed.IsObject() &&
             js::Get(pushed, "type") != js::Value("narration"));
    return pushed;
  }

  testkit::HttpServer stt_;
  testkit::TempDir home_;
  std::unique_ptr<e2e::HubProcess> hub_process_;
  std::unique_ptr<testkit::LineClient> agent_;
  std::unique_ptr<e2e::Watch> watch_;
  std::unique_ptr<Hub> hub_;
  std::string pid_, label_;
  Narration::Deps saved_;
  TestTimers clock_;
  std::vector<std::string> ops_, toasts_;
};

TEST_F(NarrationHubTest, AReleasedNarrationReachesTheWatchingSession) {
  Start(200, "{}");
  Narrate();
  ASSERT_TRUE(Serve([&] { return !toasts_.empty(); })) << hub_process_->Log();
  EXPECT_EQ(toasts_, std::vector<std::string>{R"({"text":"→ )" + label_ +
                                              R"(: make this bigger"} 4)"});
  EXPECT_EQ(ops_, (std::vector<std::string>{"narrate_start", "narrate_stop"}));
  const js::Value pushed = WatchedNarration();
  EXPECT_EQ(js::Get(pushed, "session"), js::Value("s_" + pid_));
  EXPECT_EQ(js::Get(pushed, "text"), js::Value("make this bigger"));
  // What the server heard was the microphone's: at least the half second
  // held for, as a 16 kHz WAV.
  const std::vector<testkit::HttpRequest> heard = stt_.Requests();
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_NE(heard[0].body.find("RIFF"), std::string::npos);
  EXPECT_GE(heard[0].body.size(), static_cast<size_t>(Recorder::kRate));
}

TEST_F(NarrationHubTest, AServerThatCannotTranscribeLeavesItToThisMac) {
  // The hub places the chips by the words' times and keeps their text.
  Start(503, R"({"text":"make it bigger on this Mac","segments":[
      {"text":"make","start":0.1,"duration":0.2},
      {"text":"it","start":0.4,"duration":0.1},
      {"text":"bigger","start":0.6,"duration":0.3},
      {"text":"on","start":1.0,"duration":0.1},
      {"text":"this","start":1.2,"duration":0.1},
      {"text":"Mac","start":1.4,"duration":0.2}]})");
  Narrate();
  ASSERT_TRUE(Serve([&] { return toasts_.size() >= 2; }))
      << hub_process_->Log();
  EXPECT_EQ(toasts_, (std::vector<std::string>{
                         R"({"text":"Transcribing on this Mac…"} 3)",
                         R"({"text":"→ )" + label_ +
                             R"(: make it bigger on this Mac"} 4)"}));
  EXPECT_EQ(ops_, (std::vector<std::string>{"narrate_start", "narrate_stop",
                                            "narrate_retry"}));
  const js::Value pushed = WatchedNarration();
  EXPECT_EQ(js::Get(pushed, "text"), js::Value("make it bigger on this Mac"));
}

TEST_F(NarrationHubTest,
       WhenThisMacCannotEitherTheHubRetriesAtTwentyAndNinety) {
  Start(503, R"({"error":"no speech detected"})");
  Narrate();
  ASSERT_TRUE(Serve([&] { return toasts_.size() >= 2; }))
      << hub_process_->Log();
  EXPECT_EQ(
      toasts_.back(),
      R"({"error":"Couldn't transcribe it yet. Your recording is kept; trying again shortly."} 5)");
  const size_t calls = SttCalls();
  Advance(seconds(19));
  EXPECT_EQ(ops_.size(), 2u);
  Advance(seconds(1));
  ASSERT_EQ(ops_.size(), 3u);
  EXPECT_EQ(ops_.back(), "narrate_retry");
  // The hub tries its server again and answers that it still cannot.
  ASSERT_TRUE(Serve([&] {
    return clock_.pending() == 1 && SttCalls() > calls;
  })) << hub_process_->Log();
  Advance(seconds(89));
  EXPECT_EQ(ops_.size(), 3u);
  Advance(seconds(1));
  ASSERT_EQ(ops_.size(), 4u);
  ASSERT_TRUE(Serve([&] { return toasts_.size() >= 3; }))
      << hub_process_->Log();
  EXPECT_EQ(
      toasts_.back(),
      R"({"error":"Still couldn't transcribe your narration. The recording is kept in ~/.kestrine/narrations."} 7)");
  EXPECT_GT(SttCalls(), calls + 1);
}

}  // namespace
}  // namespace kst::mac
