// For tests: a WAV the headless microphone can play, as a voice would
// reach it.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>

#include "mac/app/voice/recorder.h"

namespace kst::mac {

// `seconds` of a 440 Hz tone, mono at the recorder's rate, as WAV bytes.
inline std::string ToneWav(int seconds) {
  std::string pcm;
  for (int i = 0; i < seconds * Recorder::kRate; ++i) {
    const auto v = static_cast<int16_t>(
        8000 * std::sin(i * 2 * M_PI * 440 / Recorder::kRate));
    pcm.push_back(static_cast<char>(v & 0xff));
    pcm.push_back(static_cast<char>((v >> 8) & 0xff));
  }
  return WAV::Encode(pcm, Recorder::kRate, 1);
}

}  // namespace kst::mac
