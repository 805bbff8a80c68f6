// The headless speech recogniser answers from the world's "speech"
// member, a fixture of what the system would have heard:
//   {"authorization"?: "authorized" | "notDetermined" | "denied" |
//    "restricted" ("authorized" when absent),
//    "grant"?: bool (the answer when asked; true when absent),
//    "locales"?: [text] (["en-US"] when absent),
//    "available"?: bool, "onDevice"?: bool (true when absent),
//    "partial"?: text (a result handed over before the final one),
//    "text"?: text, "segments"?: [{"text", "start", "duration"}]
//    (the final result), "error"?: text (the task fails with it),
//    "again"?: bool (the handler is called once more after the end)}
// Without "text" and "error" the task ends with an empty final result,
// as silence does. It never reaches a network: a request that does not
// demand on-device recognition is refused. Each task is reported as the
// effect {"effect": "speechRecognize", "file", "bytes", "locale",
// "onDevice", "contextual"}.
#include "mac/platform/speech.h"

#include <thread>

#include "base/file.h"
#include "js/value.h"
#include "mac/platform/headless/driver.h"
#include "mac/platform/headless/world.h"
#include "task/mutex.h"
#include "task/thread_annotations.h"

namespace kst::mac::platform {
namespace {

task::Mutex speech_mu;
// The answer given when asked, for the world it was given in: a new world
// is a new user who was never asked.
std::shared_ptr<const headless::World> asked_in GUARDED_BY(speech_mu);
std::optional<SpeechAuth> speech_answer GUARDED_BY(speech_mu);

js::Value Fixture() { return headless::CurrentWorld()->speech; }

bool Flag(const js::Value& fixture, const char* key) {
  const js::Value& v = js::Get(fixture, key);
  return v.IsBool() ? v.AsBool() : true;
}

class HeadlessRecognizer : public SpeechRecognizer {
 public:
  explicit HeadlessRecognizer(std::string locale)
      : locale_(std::move(locale)) {}

  bool Available() override { return Flag(Fixture(), "available"); }
  bool SupportsOnDevice() override { return Flag(Fixture(), "onDevice"); }

  void Recognize(const SpeechRequest& request, Handler handler) override {
    const js::Value fixture = Fixture();
    const Result<std::string> audio = ReadFile(request.file);
    js::Array contextual;
    for (const std::string& word : request.contextual)
      contextual.push_back(word);
    headless::Driver::Shared().Emit(js::NewObject(
        "effect", "speechRecognize", "file", request.file, "bytes",
        audio ? static_cast<double>(audio->size()) : -1.0, "locale", locale_,
        "onDevice", request.on_device_only, "contextual",
        std::move(contextual)));
    std::thread([request, handler = std::move(handler), fixture,
                 readable = audio.has_value()] {
      if (!request.on_device_only) {
        handler(std::nullopt,
                "recognition off the device is not available here");
        return;
      }
      if (!readable) {
        handler(std::nullopt, "the audio file could not be read");
        return;
      }
      const js::Value& partial = js::Get(fixture, "partial");
      if (partial.IsString() && request.partial_results) {
        handler(SpeechResult{partial.AsString(), {}, false}, std::nullopt);
      } else if (partial.IsString()) {
        // Without partial results the system still may call with nothing.
        handler(std::nullopt, std::nullopt);
      }
      const js::Value& error = js::Get(fixture, "error");
      if (error.IsString()) {
        handler(std::nullopt, error.AsString());
      } else {
        SpeechResult result;
        result.final = true;
        const js::Value& text = js::Get(fixture, "text");
        if (text.IsString()) result.text = text.AsString();
        const js::Value& segments = js::Get(fixture, "segments");
        if (segments.IsArray()) {
          for (const js::Value& s : segments.AsArray()) {
            SpeechSegment segment;
            if (js::Get(s, "text").IsString())
              segment.text = js::Get(s, "text").AsString();
            if (js::Get(s, "start").IsNumber())
              segment.timestamp = js::Get(s, "start").AsNumber();
            if (js::Get(s, "duration").IsNumber())
              segment.duration = js::Get(s, "duration").AsNumber();
            result.segments.push_back(std::move(segment));
          }
        }
        handler(result, std::nullopt);
      }
      if (js::Get(fixture, "again").IsBool() &&
          js::Get(fixture, "again").AsBool()) {
        handler(SpeechResult{"said again", {}, true}, std::nullopt);
      }
    }).detach();
  }

 private:
  std::string locale_;
};

SpeechAuth AuthOf(const js::Value& v, SpeechAuth otherwise) {
  if (!v.IsString()) return otherwise;
  const std::string& s = v.AsString();
  if (s == "notDetermined") return SpeechAuth::kNotDetermined;
  if (s == "denied") return SpeechAuth::kDenied;
  if (s == "restricted") return SpeechAuth::kRestricted;
  return SpeechAuth::kAuthorized;
}

}  // namespace

SpeechAuth SpeechAuthorization() {
  {
    task::MutexLock lock(&speech_mu);
    if (speech_answer && asked_in == headless::CurrentWorld())
      return *speech_answer;
  }
  return AuthOf(js::Get(Fixture(), "authorization"), SpeechAuth::kAuthorized);
}

void RequestSpeechAuthorization(std::function<void(SpeechAuth)> done) {
  std::thread([done = std::move(done)] {
    SpeechAuth answer = SpeechAuthorization();
    if (answer == SpeechAuth::kNotDetermined) {
      answer = Flag(Fixture(), "grant") ? SpeechAuth::kAuthorized
                                        : SpeechAuth::kDenied;
      task::MutexLock lock(&speech_mu);
      speech_answer = answer;
      asked_in = headless::CurrentWorld();
    }
    headless::Driver::Shared().Emit(
        js::NewObject("effect", "speechAuthorization", "granted",
                      answer == SpeechAuth::kAuthorized));
    done(answer);
  }).detach();
}

std::shared_ptr<SpeechRecognizer> MakeSpeechRecognizer(
    const std::string& locale) {
  const js::Value& locales = js::Get(Fixture(), "locales");
  if (locales.IsArray()) {
    bool found = false;
    for (const js::Value& l : locales.AsArray()) {
      if (l.IsString() && l.AsString() == locale) found = true;
    }
    if (!found) return nullptr;
  } else if (locale != "en-US") {
    return nullptr;
  }
  return std::make_shared<HeadlessRecognizer>(locale);
}

}  // namespace kst::mac::platform
