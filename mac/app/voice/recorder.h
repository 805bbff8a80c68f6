// The app's one microphone recorder. While the narrate chord is held it
// records the default input, converting every buffer at once to 16 kHz
// mono 16-bit PCM and keeping four loudness levels for the waveform; on
// release it hands back the whole recording as a WAV in memory with the
// time its first sample was captured. The engine is built ahead of use and
// kept between recordings, so a start only has to start it.
//
// Engine work (build, start, stop, teardown) runs on the serial queue
// "kestrine.audio"; the tap runs on the engine's audio thread. `lock_`
// guards the recording, its samples, its start time, the levels and the
// converter; nothing else is taken while it is held.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "mac/platform/audio.h"
#include "mac/platform/audio_converter.h"
#include "mac/platform/dispatch.h"
#include "task/mutex.h"
#include "task/thread_annotations.h"

namespace kst::mac {

// The WAV file of a recording.
class WAV {
 public:
  // The 44-byte header of 16-bit PCM with `channels` channels at
  // `sample_rate`, followed by `pcm` unchanged.
  static std::string Encode(std::string_view pcm, int sample_rate,
                            int channels);
};

class Recorder : public std::enable_shared_from_this<Recorder> {
 public:
  static constexpr int kRate = 16000;

  // The app's recorder, made on first use.
  static Recorder& Shared();
  // A recorder of its own (tests); it, like the shared one, follows
  // changes of the audio configuration: the one made last does.
  static std::shared_ptr<Recorder> Make();

  // Builds the engine on the queue unless it is built. Any thread.
  void Prepare();
  // Starts a recording (restarting one in progress); `done` runs on the
  // main queue with whether samples are being collected. Any thread.
  void Start(std::function<void(bool)> done);
  // Ends the recording; `done` runs on the main queue with the WAV and the
  // capture time of its first sample (ms since the epoch), or the start's
  // time when no sample came. Never fails. Any thread.
  void Stop(std::function<void(std::string wav, double started_at)> done);
  // Asks for microphone access; `done` runs on the main queue.
  static void Ask(std::function<void(bool)> done);

  // The four levels of the latest buffer while recording, else zeros.
  // Any thread; takes `lock_`.
  std::array<float, 4> Bands();

  // The loudness of the four quarters of `samples`, each 0 (-50 dBFS and
  // below) to 1 (-10 dBFS and above), linear in decibels between. Pure.
  static std::array<float, 4> Levels(std::span<const int16_t> samples);

  // The bytes of samples collected so far in this recording. Tests.
  size_t Collected();
  // Waits until the queue has run what was added before. Tests.
  void Drain();

 private:
  Recorder();
  bool Build();                                       // on queue_
  void Teardown();                                    // on queue_
  void Consume(const platform::AudioBuffer& buffer);  // tap thread
  void ConfigurationChanged(const platform::AudioEngine* engine);

  task::Mutex lock_;
  std::shared_ptr<platform::AudioEngine> engine_;  // queue_ only
  std::unique_ptr<platform::AudioConverter> converter_ GUARDED_BY(lock_);
  bool recording_ GUARDED_BY(lock_) = false;
  std::string pcm_ GUARDED_BY(lock_);
  double started_at_ GUARDED_BY(lock_) = 0;
  std::array<float, 4> bands_ GUARDED_BY(lock_){0, 0, 0, 0};
  // Last, so it is gone (its tasks finished) before the fields they use.
  platform::SerialQueue queue_{"kestrine.audio"};
};

}  // namespace kst::mac
