#include "mac/app/voice/device_speech.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "js/json.h"
#include "mac/app/voice/recorder.h"
#include "mac/platform/headless/driver.h"
#include "mac/platform/headless/headless.h"
#include "mac/platform/headless/world.h"
#include "task/mutex.h"
#include "task/thread_annotations.h"
#include "testkit/testkit.h"

namespace kst::mac {
namespace {

struct SpeechOutcome {
  std::optional<std::string> text;
  js::Array words;
  std::optional<std::string> failed;
  int answers = 0;
};

class DeviceSpeechTest : public ::testing::Test {
 protected:
  DeviceSpeechTest() {
    headless::Driver::Shared().SetSink([this](const std::string& line) {
      task::MutexLock lock(&mu_);
      effects_.push_back(line);
    });
  }
  ~DeviceSpeechTest() override {
    headless::SetWorld(headless::World{});
    // Back to standard output, where the driver writes by default.
    headless::Driver::Shared().SetSink([](const std::string& line) {
      std::fwrite(line.data(), 1, line.size(), stdout);
    });
  }

  void SetSpeech(const std::string& json) {
    auto world = headless::ParseWorld("{\"speech\":" + json + "}");
    ASSERT_TRUE(world) << world.error().message();
    headless::SetWorld(std::move(*world));
  }

  // Transcribes a short recording; serves the main queue until it
  // answered, and a little longer so a second answer would show.
  SpeechOutcome Run() {
    SpeechOutcome out;
    const std::string wav = WAV::Encode(std::string(3200, '\0'), 16000, 1);
    DeviceSpeech::Transcribe(
        wav,
        [&](std::string text, js::Array words) {
          ++out.answers;
          out.text = std::move(text);
          out.words = std::move(words);
        },
        [&](std::string message) {
          ++out.answers;
          out.failed = std::move(message);
        });
    EXPECT_EQ(out.answers, 0) << "answered inside the call";
    EXPECT_TRUE(headless::RunMainUntil([&] { return out.answers > 0; },
                                       std::chrono::seconds(20)));
    headless::RunMainUntil([] { return false; }, std::chrono::milliseconds(50));
    return out;
  }

  std::vector<std::string> Effects() {
    task::MutexLock lock(&mu_);
    return effects_;
  }

  testkit::TempDir tmp_;
  testkit::ScopedEnv tmpdir_{"TMPDIR", tmp_.path()};
  task::Mutex mu_;
  std::vector<std::string> effects_ GUARDED_BY(mu_);
};

TEST_F(DeviceSpeechTest, ATranscriptWithTimedWordsStaysOnTheDevice) {
  SetSpeech(R"({"text": "Make this button blue.", "segments": [
      {"text": "Make", "start": 0.5, "duration": 0.25},
      {"text": "blue", "start": 1.2, "duration": 0.4}]})");
  const SpeechOutcome out = Run();
  EXPECT_EQ(out.answers, 1);
  ASSERT_TRUE(out.text) << out.failed.value_or("");
  EXPECT_EQ(*out.text, "Make this button blue.");
  EXPECT_EQ(js::Stringify(js::Value(out.words)),
            R"([{"text":"Make","start":0.5,"end":0.75},)"
            R"({"text":"blue","start":1.2,"end":1.6}])");
  // The request demanded on-device recognition of a real file of the
  // recording, and the file is gone afterwards.
  const std::vector<std::string> effects = Effects();
  ASSERT_EQ(effects.size(), 1u);
  auto effect = js::ParseObject(effects[0]);
  ASSERT_TRUE(effect);
  EXPECT_EQ(effect->Get("onDevice").AsBool(), true);
  EXPECT_EQ(effect->Get("locale").AsString(), "en-US");
  EXPECT_EQ(effect->Get("bytes").AsNumber(), 3244);
  EXPECT_EQ(js::Stringify(effect->Get("contextual")), R"(["kestrine"])");
  const std::string file = effect->Get("file").AsString();
  EXPECT_TRUE(file.starts_with(tmp_.path() + "/kestrine-narration-")) << file;
  EXPECT_TRUE(file.ends_with(".wav")) << file;
  EXPECT_TRUE(std::filesystem::is_empty(tmp_.path()));
}

TEST_F(DeviceSpeechTest, FailuresTellTheirReason) {
  struct Case {
    const char* name;
    const char* speech;
    const char* want;
    bool recognised;  // a recognition task was started
  };
  const Case cases[] = {
      {"silence", R"({})", DeviceSpeech::kNotHeard, true},
      {"only spaces are still text, an empty one is not", R"({"text": ""})",
       DeviceSpeech::kNotHeard, true},
      {"the recogniser fails", R"({"error": "no speech detected"})",
       DeviceSpeech::kNotHeard, true},
      {"denied in the settings", R"({"authorization": "denied", "text": "x"})",
       DeviceSpeech::kNotAllowed, false},
      {"restricted", R"({"authorization": "restricted", "text": "x"})",
       DeviceSpeech::kNotAllowed, false},
      {"refused when asked",
       R"({"authorization": "notDetermined", "grant": false, "text": "x"})",
       DeviceSpeech::kNotAllowed, false},
      {"no en-US recogniser", R"({"locales": ["fr-FR"], "text": "x"})",
       DeviceSpeech::kUnavailable, false},
      {"recogniser unavailable", R"({"available": false, "text": "x"})",
       DeviceSpeech::kUnavailable, false},
      {"no on-device support", R"({"onDevice": false, "text": "x"})",
       DeviceSpeech::kUnavailable, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      task::MutexLock lock(&mu_);
      effects_.clear();
    }
    SetSpeech(c.speech);
    const SpeechOutcome out = Run();
    EXPECT_EQ(out.answers, 1);
    EXPECT_EQ(out.failed.value_or("<transcribed>"), c.want);
    bool recognised = false;
    for (const std::string& e : Effects()) {
      if (e.find("speechRecognize") != std::string::npos) recognised = true;
    }
    EXPECT_EQ(recognised, c.recognised);
    EXPECT_TRUE(std::filesystem::is_empty(tmp_.path()));
  }
}

TEST_F(DeviceSpeechTest, AskingGrantsAndACallAfterTheEndChangesNothing) {
  SetSpeech(R"({"authorization": "notDetermined", "partial": "Make",
                "text": "Make it so.", "again": true})");
  const SpeechOutcome out = Run();
  EXPECT_EQ(out.answers, 1);
  EXPECT_EQ(out.text.value_or(""), "Make it so.");
  EXPECT_EQ(out.words.size(), 0u);
}

}  // namespace
}  // namespace kst::mac
