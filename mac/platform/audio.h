// The microphone: its permission, and an engine whose input node hands
// buffers of the default audio input to a tap on an audio thread of its
// own. The engine's calls block while the system works; call them from one
// serial queue (the tap runs elsewhere).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace kst::mac::platform {

// Whether the app may record the microphone, without asking. Any thread.
bool AudioAuthorized();
// The microphone permission as the system keeps it, without asking: never
// asked, refused (by the user or a policy) or granted. Any thread.
enum class AudioAuth { kNotDetermined, kDenied, kRestricted, kAuthorized };
AudioAuth AudioAuthorization();
// Asks for microphone access (the system prompts the first time); `done`
// runs on a thread of the system's with the answer.
void RequestAudioAccess(std::function<void(bool)> done);

// The shape of audio samples.
struct AudioFormat {
  double sample_rate = 0;
  uint32_t channels = 0;
  // How the system would describe the format in a log line.
  std::string Description() const;
};

// One buffer of the input: `frames` frames of 32-bit float samples,
// channels interleaved.
struct AudioBuffer {
  AudioFormat format;
  uint32_t frames = 0;
  std::vector<float> samples;  // frames * channels
  // The host time of the buffer's first frame, in seconds of HostSeconds;
  // none when the system gave no valid host time.
  std::optional<double> host_time;
};

// The host clock, in seconds: the clock of buffers' host times. Any
// thread.
double HostSeconds();

class AudioEngine {
 public:
  using Tap = std::function<void(const AudioBuffer&)>;
  virtual ~AudioEngine() = default;

  // The input node's output format on bus 0; a sample rate of 0 or no
  // channels when there is no usable input.
  virtual AudioFormat InputFormat() = 0;
  // Installs `tap` on the input node, bus 0, for buffers of about
  // `frames` frames; it runs on the engine's audio thread while the engine
  // runs.
  virtual void InstallTap(uint32_t frames, Tap tap) = 0;
  virtual void RemoveTap() = 0;
  // Readies the engine so a start is quick.
  virtual void Prepare() = 0;
  // Starts the input; fails with the system's description.
  virtual Result<void> Start() = 0;
  // Stops the input; once it returns, the tap is not running and is not
  // called again until the next start.
  virtual void Stop() = 0;
};

// A new engine for the default input. Any thread.
std::shared_ptr<AudioEngine> MakeAudioEngine();

// Calls `handler` with the engine whose configuration changed (the input
// device changed or went away), on any thread. Replaces any earlier
// handler; an empty function removes it.
void OnAudioConfigurationChange(
    std::function<void(const AudioEngine* engine)> handler);

}  // namespace kst::mac::platform
