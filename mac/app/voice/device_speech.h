// On-device transcription, the fallback for a narration the hub could not
// transcribe: the recording is written to a temporary WAV and handed to
// the system's speech recogniser for en-US with recognition required to
// stay on this Mac, so no audio leaves the machine on this road. Keeps no
// state between calls.
#pragma once

#include <functional>
#include <string>

#include "js/value.h"
#include "mac/platform/speech.h"

namespace kst::mac {

class DeviceSpeech {
 public:
  // What a failure says, in the words the user reads.
  static constexpr const char* kNotAllowed =
      "speech recognition isn’t allowed for Kestrine";
  static constexpr const char* kUnavailable =
      "on-device speech recognition isn't available on this Mac";
  static constexpr const char* kNotHeard =
      "on-device speech recognition couldn't hear it";

  using Done = std::function<void(std::string text, js::Array words)>;
  using Failed = std::function<void(std::string message)>;

  // Transcribes the WAV bytes. Exactly one of `done` (the text and one
  // word {text, start, end} per recognised segment, in seconds) or
  // `failed` runs, always on the main queue and never inside this call.
  // Asks for the speech-recognition permission when it was never asked.
  // No time-out: it waits for the recogniser's final answer. Main queue.
  static void Transcribe(const std::string& wav, Done done, Failed failed);

  // The words of a result's segments. Pure.
  static js::Array Words(const std::vector<platform::SpeechSegment>& segments);

  // Where the recording is written while it is recognised:
  // <temporary folder>/kestrine-narration-<new UUID>.wav.
  static std::string TemporaryPath();
};

}  // namespace kst::mac
