#include "mac/app/voice/device_speech.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>

#include "base/file.h"
#include "mac/platform/dispatch.h"

namespace kst::mac {
namespace {

std::string Uuid() {
  std::random_device random;
  unsigned char b[16];
  for (unsigned char& c : b) c = static_cast<unsigned char>(random());
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122
  char out[37];
  std::snprintf(out, sizeof out,
                "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-"
                "%02X%02X%02X%02X%02X%02X",
                b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9],
                b[10], b[11], b[12], b[13], b[14], b[15]);
  return out;
}

// Posts the outcome: text that is there and not empty is a transcript,
// anything else was not heard.
void Finish(std::optional<std::pair<std::string, js::Array>> heard,
            DeviceSpeech::Done done, DeviceSpeech::Failed failed) {
  platform::OnMain([heard = std::move(heard), done = std::move(done),
                    failed = std::move(failed)]() mutable {
    if (heard && !heard->first.empty()) {
      done(std::move(heard->first), std::move(heard->second));
    } else {
      failed(DeviceSpeech::kNotHeard);
    }
  });
}

void Recognize(const std::string& wav, DeviceSpeech::Done done,
               DeviceSpeech::Failed failed) {
  std::shared_ptr<platform::SpeechRecognizer> recognizer =
      platform::MakeSpeechRecognizer("en-US");
  if (!recognizer || !recognizer->Available() ||
      !recognizer->SupportsOnDevice()) {
    platform::OnMain(
        [failed = std::move(failed)] { failed(DeviceSpeech::kUnavailable); });
    return;
  }
  const std::string path = DeviceSpeech::TemporaryPath();
  if (!WriteFileAtomic(path, wav, 0600)) {
    Finish(std::nullopt, std::move(done), std::move(failed));
    return;
  }
  platform::SpeechRequest request;
  request.file = path;
  request.on_device_only = true;
  request.partial_results = false;
  request.punctuation = true;
  request.contextual = {"kestrine"};
  // The framework calls the handler serially for one task; the flag keeps
  // a call after the end from answering twice.
  auto ended = std::make_shared<bool>(false);
  recognizer->Recognize(
      request,
      [recognizer, path, ended, done = std::move(done),
       failed = std::move(failed)](std::optional<platform::SpeechResult> result,
                                   std::optional<std::string> error) {
        if (*ended) return;
        if (result && result->final) {
          *ended = true;
          std::remove(path.c_str());
          Finish(std::make_pair(result->text,
                                DeviceSpeech::Words(result->segments)),
                 done, failed);
        } else if (error) {
          *ended = true;
          std::remove(path.c_str());
          Finish(std::nullopt, done, failed);
        }
      });
}

}  // namespace

std::string DeviceSpeech::TemporaryPath() {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir + "/kestrine-narration-" + Uuid() + ".wav";
}

js::Array DeviceSpeech::Words(
    const std::vector<platform::SpeechSegment>& segments) {
  js::Array words;
  for (const platform::SpeechSegment& s : segments) {
    words.push_back(js::NewObject("text", s.text, "start", s.timestamp, "end",
                                  s.timestamp + s.duration));
  }
  return words;
}

void DeviceSpeech::Transcribe(const std::string& wav, Done done,
                              Failed failed) {
  auto go = [wav, done = std::move(done),
             failed = std::move(failed)](bool granted) mutable {
    if (!granted) {
      platform::OnMain([failed = std::move(failed)] { failed(kNotAllowed); });
      return;
    }
    Recognize(wav, std::move(done), std::move(failed));
  };
  switch (platform::SpeechAuthorization()) {
    case platform::SpeechAuth::kNotDetermined:
      platform::RequestSpeechAuthorization(
          [go = std::move(go)](platform::SpeechAuth answer) mutable {
            go(answer == platform::SpeechAuth::kAuthorized);
          });
      return;
    case platform::SpeechAuth::kAuthorized:
      go(true);
      return;
    case platform::SpeechAuth::kDenied:
    case platform::SpeechAuth::kRestricted:
      go(false);
      return;
  }
}

}  // namespace kst::mac
