#include "mac/app/voice/narration.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/base64.h"
#include "js/json.h"
#include "mac/app/shell/hub.h"
#include "mac/app/test_timers.h"
#include "mac/platform/defaults.h"
#include "testkit/testkit.h"

namespace kst::mac {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Narrations against services the test drives: a clock that moves only
// when told, requests that wait for the test's answer, and everything the
// user would see written down.
class NarrationTest : public ::testing::Test {
 protected:
  struct Sent {
    std::string op;
    js::Object params;
    Narration::Completion done;
  };

  NarrationTest() {
    saved_ = Narration::deps();
    Narration::current().reset();
    Narration::Deps& d = Narration::deps();
    d.request = [this](const std::string& op, const js::Object& params,
                       Narration::Completion done) {
      sent_.push_back({op, params, std::move(done)});
    };
    d.toast = [this](const js::Object& spec, std::optional<double> secs) {
      std::string line = js::Stringify(js::Value(spec));
      if (secs) line += " " + js::Stringify(js::Value(*secs));
      toasts_.push_back(line);
    };
    d.wave = [this](bool thinking) {
      wave_.push_back(thinking ? "thinking" : "listening");
    };
    d.hide_pill = [this] { wave_.push_back("hidden"); };
    d.transcribe = [this](const std::string& wav, DeviceSpeech::Done done,
                          DeviceSpeech::Failed failed) {
      transcribed_.push_back(wav);
      if (device_text_) {
        done(*device_text_,
             js::Array{js::NewObject("text", "hi", "start", 0.5, "end", 0.8)});
      } else {
        failed(DeviceSpeech::kNotHeard);
      }
    };
    d.after = [this](milliseconds delay, std::function<void()> task) {
      clock_.After(delay, std::move(task));
    };
    d.now = [this] { return clock_.now(); };
    d.copy = [this](const std::string& text) { copied_.push_back(text); };
    d.log = [this](std::string_view m) { logged_.emplace_back(m); };
    d.mic = [this] { return mic_; };
    d.ask_mic = [this](std::function<void(bool)> done) {
      asked_ = true;
      done(true);
    };
    d.prepare_mic = [this] { prepared_ = true; };
    d.record = [](std::function<void(bool)> done) { done(true); };
    d.stop_record = [](std::function<void(std::string, double)> done) {
      done("WAVDATA", 1700000000000);
    };
    d.narrate_chord = [] { return std::string("⌃⌥"); };
    d.over_setup = [this] { return over_setup_; };
    d.emit_setup = [this](const js::Object& e) {
      page_.push_back(js::Stringify(js::Value(e)));
    };
    d.front = [] {
      return js::NewObject("bundleId", "com.apple.TextEdit", "browser", false);
    };
  }
  ~NarrationTest() override {
    Narration::current().reset();
    Narration::deps() = saved_;
  }

  void Advance(milliseconds by) { clock_.Advance(by); }

  // The ops sent so far, in order.
  std::vector<std::string> Ops() const {
    std::vector<std::string> ops;
    for (const Sent& s : sent_) ops.push_back(s.op);
    return ops;
  }
  // Answers the first unanswered request of `op`.
  void Answer(const std::string& op, Result<js::Value> reply) {
    for (Sent& s : sent_) {
      if (s.op == op && s.done) {
        auto done = std::move(s.done);
        s.done = nullptr;
        done(std::move(reply));
        return;
      }
    }
    ADD_FAILURE() << "no open " << op;
  }
  static Result<js::Value> HubError(const std::string& message,
                                    std::optional<std::string> code) {
    auto detail = std::make_shared<HubReplyError>();
    detail->code = std::move(code);
    return std::unexpected(Error(message, detail));
  }

  testkit::TempDir home_;
  testkit::ScopedEnv env_{"HOME", home_.path()};
  Narration::Deps saved_;
  std::vector<Sent> sent_;
  std::vector<std::string> toasts_, wave_, transcribed_, copied_, logged_,
      page_;
  TestTimers clock_;
  std::optional<std::string> device_text_;
  Narration::Mic mic_ = Narration::Mic::kAllowed;
  bool asked_ = false, prepared_ = false, over_setup_ = false;
};

TEST_F(NarrationTest, AHeldNarrationIsSentOnceTheStartIsAnswered) {
  Narration::Begin();
  ASSERT_EQ(Ops(), std::vector<std::string>{"narrate_start"});
  EXPECT_EQ(js::Stringify(js::Value(sent_[0].params)),
            R"({"front":{"bundleId":"com.apple.TextEdit","browser":false}})");
  Advance(milliseconds(1500));
  Narration::EndCurrent(false, 0);
  EXPECT_EQ(Narration::current(), nullptr);
  // Released before the hub answered: nothing more is sent yet.
  EXPECT_EQ(Ops().size(), 1u);
  Answer("narrate_start", js::Value(js::NewObject("id", "nr1")));
  ASSERT_EQ(Ops(), (std::vector<std::string>{"narrate_start", "narrate_stop"}));
  EXPECT_EQ(js::Stringify(js::Value(sent_[1].params)),
            R"({"narration":"nr1","audio":")" + EncodeBase64("WAVDATA") +
                R"(","mime":"audio/wav","startedAt":1700000000000})");
  EXPECT_EQ(wave_, (std::vector<std::string>{"listening", "thinking"}));
  Answer("narrate_stop",
         js::Value(js::NewObject("text", " Make it blue [element #1]\n",
                                 "session", "s_42", "label", "claude · app")));
  EXPECT_EQ(wave_.back(), "hidden");
  EXPECT_EQ(toasts_,
            std::vector<std::string>{
                R"({"text":"→ claude · app: Make it blue [element #1]"} 4)"});
  // The 4-second timer finds the run finished and sends nothing more.
  Advance(seconds(5));
  EXPECT_EQ(Ops().size(), 2u);
}

TEST_F(NarrationTest, ShortHoldsCancelsAndMicrophoneProblems) {
  struct Case {
    const char* name;
    milliseconds held;
    bool cancel;
    int clicks;
    Narration::Mic mic;
    std::vector<std::string> ops;  // after the start is answered
    std::vector<std::string> toasts;
  };
  const Case cases[] = {
      {"released within 0.3 s without a click",
       milliseconds(200),
       false,
       0,
       Narration::Mic::kAllowed,
       {"narrate_start", "narrate_cancel"},
       {}},
      {"under 0.3 s with a click",
       milliseconds(200),
       false,
       1,
       Narration::Mic::kAllowed,
       {"narrate_start", "narrate_stop"},
       {}},
      {"aborted after a long hold with clicks",
       seconds(3),
       true,
       2,
       Narration::Mic::kAllowed,
       {"narrate_start", "narrate_cancel"},
       {R"({"text":"Narration cancelled"})"}},
      {"microphone never asked",
       seconds(2),
       false,
       0,
       Narration::Mic::kNotAsked,
       {"narrate_start", "narrate_cancel"},
       {R"({"error":"Allow the microphone, then hold ⌃⌥ again"})"}},
      {"microphone refused",
       seconds(2),
       false,
       0,
       Narration::Mic::kRefused,
       {"narrate_start", "narrate_cancel"},
       {R"({"error":"Kestrine can’t use the microphone: right-click its menu bar icon → Allow microphone…"})"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool answer_first : {true, false}) {
      SCOPED_TRACE(answer_first ? "answered while held"
                                : "answered after release");
      sent_.clear();
      toasts_.clear();
      mic_ = c.mic;
      asked_ = prepared_ = false;
      Narration::Begin();
      if (answer_first)
        Answer("narrate_start", js::Value(js::NewObject("id", "nr7")));
      Advance(c.held);
      Narration::EndCurrent(c.cancel, c.clicks);
      if (!answer_first)
        Answer("narrate_start", js::Value(js::NewObject("id", "nr7")));
      EXPECT_EQ(Ops(), c.ops);
      EXPECT_EQ(toasts_, c.toasts);
      if (c.ops.back() == "narrate_cancel") {
        EXPECT_EQ(js::Stringify(js::Value(sent_.back().params)),
                  R"({"narration":"nr7"})");
      }
      // Asking for the microphone readies the engine for the next run.
      EXPECT_EQ(asked_, c.mic == Narration::Mic::kNotAsked);
      EXPECT_EQ(prepared_, c.mic == Narration::Mic::kNotAsked);
      Advance(seconds(5));
    }
  }
}

TEST_F(NarrationTest, APickInFlightHoldsTheRecordingAtMostFourSeconds) {
  for (bool answers : {true, false}) {
    SCOPED_TRACE(answers ? "the pick is answered" : "the pick never answers");
    sent_.clear();
    Narration::Begin();
    std::shared_ptr<Narration> run = Narration::current();
    Answer("narrate_start", js::Value(js::NewObject("id", "nr2")));
    run->RaiseInflight();
    Advance(seconds(1));
    Narration::EndCurrent(false, 1);
    Advance(seconds(1));
    EXPECT_EQ(Ops().size(), 1u);
    if (answers) {
      run->PickEnded(true);
      EXPECT_EQ(Ops().back(), "narrate_stop");
    } else {
      Advance(milliseconds(2999));
      EXPECT_EQ(Ops().size(), 1u);
      Advance(milliseconds(1));
      EXPECT_EQ(Ops().back(), "narrate_stop");
    }
    Advance(seconds(5));
    EXPECT_EQ(Ops().size(), 2u);
  }
}

TEST_F(NarrationTest, ANewNarrationCancelsTheOneStillRecording) {
  Narration::Begin();
  std::shared_ptr<Narration> first = Narration::current();
  Answer("narrate_start", js::Value(js::NewObject("id", "nr1")));
  Advance(seconds(2));
  Narration::Begin();
  EXPECT_NE(Narration::current(), first);
  EXPECT_TRUE(first->cancelled());
  EXPECT_EQ(Ops(), (std::vector<std::string>{"narrate_start", "narrate_cancel",
                                             "narrate_start"}));
  EXPECT_EQ(toasts_,
            std::vector<std::string>{R"({"text":"Narration cancelled"})"});
}

TEST_F(NarrationTest, AStartTheHubRefusedIsToldAtTheEnd) {
  struct Case {
    Result<js::Value> reply;
    std::string toast;
  };
  std::vector<Case> cases;
  cases.push_back({std::unexpected(Error("Kestrine’s hub isn’t running")),
                   R"({"error":"Kestrine’s hub isn’t running"})"});
  cases.push_back({js::Value(js::NewObject()),
                   R"({"error":"the hub didn't start a narration"})"});
  for (Case& c : cases) {
    sent_.clear();
    toasts_.clear();
    Narration::Begin();
    Answer("narrate_start", c.reply);
    Advance(seconds(1));
    Narration::EndCurrent(false, 0);
    EXPECT_EQ(Ops(), std::vector<std::string>{"narrate_start"});
    EXPECT_EQ(toasts_, std::vector<std::string>{c.toast});
  }
}

// A run that ended with its recording and got this narrate_stop reply.
#define STOP_WITH(reply)                                            \
  do {                                                              \
    Narration::Begin();                                             \
    Answer("narrate_start", js::Value(js::NewObject("id", "nr3"))); \
    Advance(seconds(2));                                            \
    Narration::EndCurrent(false, 0);                                \
    Answer("narrate_stop", reply);                                  \
  } while (0)

TEST_F(NarrationTest, UnavailableTranscriptionFallsBackToTheDevice) {
  device_text_ = "Make it blue.";
  STOP_WITH(
      HubError("transcription is unavailable", "transcription_unavailable"));
  ASSERT_EQ(transcribed_, std::vector<std::string>{"WAVDATA"});
  ASSERT_EQ(Ops().back(), "narrate_retry");
  EXPECT_EQ(
      js::Stringify(js::Value(sent_.back().params)),
      R"({"narration":"nr3","text":"Make it blue.","words":[{"text":"hi","start":0.5,"end":0.8}],"source":"apple"})");
  Answer("narrate_retry",
         js::Value(js::NewObject("text", "Make it blue.", "session", nullptr)));
  EXPECT_EQ(toasts_,
            (std::vector<std::string>{
                R"({"text":"Transcribing on this Mac…"} 3)",
                R"({"text":"Copied (no agent session): Make it blue."} 4)"}));
  EXPECT_EQ(copied_, std::vector<std::string>{"Make it blue."});

  // A failed retry carrying the device's text is told once, never retried.
  toasts_.clear();
  STOP_WITH(
      HubError("transcription is unavailable", "transcription_unavailable"));
  Answer("narrate_retry", HubError("no narration nr3", "no_narration"));
  Advance(seconds(200));
  EXPECT_EQ(toasts_.back(), R"({"error":"no narration nr3"})");
  EXPECT_EQ(Ops().back(), "narrate_retry");
  EXPECT_TRUE(clock_.pending() == 0);
}

TEST_F(NarrationTest, TheHubRetriesAtTwentyAndNinetySeconds) {
  STOP_WITH(
      HubError("transcription is unavailable", "transcription_unavailable"));
  EXPECT_EQ(logged_, std::vector<std::string>{
                         "narration nr3: on-device speech recognition couldn't "
                         "hear it; retrying later"});
  EXPECT_EQ(
      toasts_.back(),
      R"({"error":"Couldn't transcribe it yet. Your recording is kept; trying again shortly."} 5)");
  const size_t before = sent_.size();
  Advance(milliseconds(19999));
  EXPECT_EQ(sent_.size(), before);
  Advance(milliseconds(1));
  ASSERT_EQ(sent_.size(), before + 1);
  EXPECT_EQ(js::Stringify(js::Value(sent_.back().params)),
            R"({"narration":"nr3"})");
  Advance(seconds(30));  // the reply comes later; the next wait runs from it
  Answer("narrate_retry",
         HubError("still unavailable", "transcription_unavailable"));
  Advance(milliseconds(89999));
  EXPECT_EQ(sent_.size(), before + 1);
  Advance(milliseconds(1));
  ASSERT_EQ(sent_.size(), before + 2);
  Answer("narrate_retry",
         HubError("still unavailable", "transcription_unavailable"));
  EXPECT_EQ(
      toasts_.back(),
      R"({"error":"Still couldn't transcribe your narration. The recording is kept in ~/.kestrine/narrations."} 7)");
  Advance(seconds(600));
  EXPECT_EQ(sent_.size(), before + 2);

  // A retry the hub answers with text delivers it.
  sent_.clear();
  Narration::Retry("nr9", {seconds(20)});
  Advance(seconds(20));
  Answer("narrate_retry",
         js::Value(js::NewObject("text", "later", "session", "clipboard",
                                 "label", "Clipboard")));
  EXPECT_EQ(toasts_.back(), R"({"text":"Copied: later"} 4)");
}

TEST_F(NarrationTest, OtherStopErrorsAreToldInTheUsersWords) {
  struct Case {
    std::optional<std::string> code;
    std::string toast;
  };
  const Case cases[] = {
      {"no_key",
       R"({"error":"Your xAI key was refused: check it in Kestrine → Settings → Voice"})"},
      {"own_key_refused",
       R"({"error":"Your xAI key was refused: check it in Kestrine → Settings → Voice"})"},
      {"missing_key",
       R"({"error":"Your xAI key was refused: check it in Kestrine → Settings → Voice"})"},
      {"keys_missing",
       R"({"error":"Your xAI key was refused: check it in Kestrine → Settings → Voice"})"},
      {"signed_out", R"({"error":"the hub says no"})"},
      {std::nullopt, R"({"error":"the hub says no"})"},
  };
  for (const Case& c : cases) {
    toasts_.clear();
    STOP_WITH(HubError("the hub says no", c.code));
    EXPECT_EQ(toasts_, std::vector<std::string>{c.toast});
  }
  EXPECT_TRUE(transcribed_.empty());
  EXPECT_TRUE(clock_.pending() <= 6u);  // only the finished runs' 4 s timers
}

TEST_F(NarrationTest, DeliveredToasts) {
  const std::string sixty(60, 'a');
  struct Case {
    const char* name;
    const char* reply;
    std::string toast;
    std::vector<std::string> copied;
  };
  const Case cases[] = {
      {"exactly 60 characters",
       R"({"text":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","session":"s_1","label":"pi · x"})",
       R"({"text":"→ pi · x: )" + sixty + R"("} 4)",
       {}},
      {"61 characters",
       R"({"text":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaab","session":"s_1","label":"pi · x"})",
       R"({"text":"→ pi · x: )" + sixty + R"(…"} 4)",
       {}},
      {"60 accented letters count as 60",
       R"({"text":"éééééééééééééééééééééééééééééééééééééééééééééééééééééééééééé","session":"s_1"})",
       R"({"text":"→ s_1: éééééééééééééééééééééééééééééééééééééééééééééééééééééééééééé"} 4)",
       {}},
      {"stacked on the clipboard",
       R"j({"text":"hi","session":"clipboard","label":"Clipboard (2)"})j",
       R"({"text":"Added: hi"} 4)",
       {}},
      {"the plain clipboard",
       R"({"text":"hi","session":"clipboard","label":"Clipboard"})",
       R"({"text":"Copied: hi"} 4)",
       {}},
      {"no session",
       R"({"text":"hi there","session":null})",
       R"({"text":"Copied (no agent session): hi there"} 4)",
       {"hi there"}},
      {"only white space",
       R"({"text":"  \n \n","session":"s_1"})",
       R"({"text":"Nothing heard, narration dropped"})",
       {}},
      {"not an object",
       R"(42)",
       R"({"text":"Nothing heard, narration dropped"})",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    toasts_.clear();
    copied_.clear();
    auto reply = js::Parse(c.reply);
    ASSERT_TRUE(reply);
    Narration::Delivered(*reply);
    EXPECT_EQ(toasts_, std::vector<std::string>{c.toast});
    EXPECT_EQ(copied_, c.copied);
  }
}

TEST_F(NarrationTest, DeliveryRoutesTheSessionsApps) {
  platform::DefaultsSet("routes", js::Value(js::NewObject("com.old", "s_1")));
  Narration::Delivered(*js::Parse(R"({"text":"x","apps":["com.a"]})"));
  EXPECT_EQ(js::Stringify(platform::DefaultsGet("routes")),
            R"({"com.old":"s_1"})");
  Narration::Delivered(
      *js::Parse(R"({"text":"x","session":"s_9","apps":["com.a","com.b"]})"));
  EXPECT_EQ(js::Stringify(platform::DefaultsGet("routes")),
            R"({"com.old":"s_1","com.a":"s_9","com.b":"s_9"})");
  // A stored value that is not string to string starts afresh.
  platform::DefaultsSet("routes", js::Value(js::NewObject("com.old", 3.0)));
  Narration::Delivered(
      *js::Parse(R"({"text":"x","session":"s_9","apps":["com.c"]})"));
  EXPECT_EQ(js::Stringify(platform::DefaultsGet("routes")),
            R"({"com.c":"s_9"})");
}

TEST_F(NarrationTest, PracticeOverTheSetupWindow) {
  over_setup_ = true;
  for (int run = 1; run <= 4; ++run) {
    SCOPED_TRACE(run);
    sent_.clear();
    page_.clear();
    Narration::Begin();
    std::shared_ptr<Narration> current = Narration::current();
    const bool practice = run <= 3;
    EXPECT_EQ(current->practice(), practice);
    EXPECT_EQ(sent_[0].params.Has("practice"), practice);
    current->Mark(js::NewObject("tag", "button"), 5);
    Answer("narrate_start", js::Value(js::NewObject("id", "nr5")));
    Advance(seconds(2));
    Narration::EndCurrent(false, 1);
    ASSERT_EQ(Ops().back(), "narrate_stop");
    EXPECT_EQ(sent_.back().params.Has("practice"), practice);
    Answer("narrate_stop",
           js::Value(js::NewObject("text", "hello", "session", "s_1")));
    const std::string flag = practice ? "true" : "false";
    EXPECT_EQ(
        page_,
        (std::vector<std::string>{
            R"({"type":"narrate","state":"listening","practice":)" + flag + "}",
            R"({"type":"narrate","state":"transcribing","practice":)" + flag +
                "}",
            R"({"type":"narration","text":"hello","picks":[{"tag":"button"}],"practice":)" +
                flag + "}"}));
    EXPECT_EQ(Narration::PracticeSpent(), std::min(run, 3));
  }
  // A failed practice run is told as a toast and never transcribed here;
  // the setup page gets the hub's code with the words.
  over_setup_ = true;
  platform::DefaultsSet("practice_narrations", js::Value(0.0));
  toasts_.clear();
  STOP_WITH(
      HubError("transcription is unavailable", "transcription_unavailable"));
  EXPECT_EQ(toasts_, std::vector<std::string>{
                         R"({"error":"transcription is unavailable"})"});
  EXPECT_TRUE(transcribed_.empty());
  EXPECT_EQ(
      page_.back(),
      R"({"type":"narration","error":"transcription is unavailable","code":"transcription_unavailable","practice":true})");
}

}  // namespace
}  // namespace kst::mac
