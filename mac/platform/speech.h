// Speech recognition on this machine: its permission, and a recognizer
// for one locale that transcribes an audio file. The app uses it only as
// a fallback and only with recognition kept on the device, so a request
// states that it must not leave the machine and an implementation that
// cannot honour that refuses the request instead of sending audio away.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kst::mac::platform {

enum class SpeechAuth { kNotDetermined, kDenied, kRestricted, kAuthorized };

// The app's speech-recognition permission, without asking. Any thread.
SpeechAuth SpeechAuthorization();
// Asks for the permission (the system prompts the first time); `done`
// runs on a thread of the system's with the answer.
void RequestSpeechAuthorization(std::function<void(SpeechAuth)> done);

// One recognised stretch of the audio: its text, where it starts and how
// long it lasts, in seconds from the start of the file.
struct SpeechSegment {
  std::string text;
  double timestamp = 0;
  double duration = 0;
};

// The recogniser's best transcription so far: formatted text with
// punctuation, its segments in order, and whether it is the last one.
struct SpeechResult {
  std::string text;
  std::vector<SpeechSegment> segments;
  bool final = false;
};

struct SpeechRequest {
  std::string file;  // an audio file, a WAV
  bool on_device_only = true;
  bool partial_results = false;
  bool punctuation = true;
  std::vector<std::string> contextual;  // words to expect
};

class SpeechRecognizer {
 public:
  // Called for each result or for the error that ends the task; both may
  // be absent on an intermediate call. Calls for one task come one at a
  // time on a thread of the system's, possibly more than once after the
  // final result.
  using Handler = std::function<void(std::optional<SpeechResult> result,
                                     std::optional<std::string> error)>;
  virtual ~SpeechRecognizer() = default;
  // Whether it can recognise now.
  virtual bool Available() = 0;
  // Whether it can recognise without a network.
  virtual bool SupportsOnDevice() = 0;
  // Starts a recognition task; returns at once.
  virtual void Recognize(const SpeechRequest& request, Handler handler) = 0;
};

// A recogniser for `locale` ("en-US"); null when the system has none for
// it. Any thread.
std::shared_ptr<SpeechRecognizer> MakeSpeechRecognizer(
    const std::string& locale);

}  // namespace kst::mac::platform
