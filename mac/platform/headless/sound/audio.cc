// The headless microphone plays the world's "audio" member:
//   {"file"?: path of a WAV (16-bit PCM or 32-bit float, any rate and
//    channel count), "authorized"?: bool (true when absent), "asked"?:
//    bool (false: the user was never asked until the app asks, and then
//    answers with "authorized" for the rest of the process),
//    "startError"?: text (starting the engine fails with it)}
// at real-time pace, in 1024-frame buffers from the start of the file on
// every start, and nothing once the file has been played. Without a file
// there is no input (a format of 0 Hz). The driver's event
// {"type": "audioDeviceChange"} tells the handler that the configuration
// of the engine made last changed.
#include "mac/platform/audio.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/file.h"
#include "mac/platform/headless/driver.h"
#include "mac/platform/headless/world.h"
#include "task/mutex.h"
#include "task/thread_annotations.h"

namespace kst::mac::platform {
namespace {

using Steady = std::chrono::steady_clock;

struct Clip {
  AudioFormat format;
  std::vector<float> samples;  // interleaved
};

uint32_t Le(const std::string& b, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) {
    v = (v << 8) | static_cast<uint8_t>(b[at + static_cast<size_t>(i)]);
  }
  return v;
}

// The clip of a WAV file; none when it cannot be read.
std::optional<Clip> ReadWav(const std::string& path) {
  const Result<std::string> bytes = ReadFile(path);
  if (!bytes) return std::nullopt;
  const std::string& b = *bytes;
  if (b.size() < 12 || b.compare(0, 4, "RIFF") != 0 ||
      b.compare(8, 4, "WAVE") != 0) {
    return std::nullopt;
  }
  uint32_t format_tag = 0, bits = 0;
  Clip clip;
  for (size_t at = 12; at + 8 <= b.size();) {
    const std::string id = b.substr(at, 4);
    const size_t size = Le(b, at + 4, 4);
    const size_t body = at + 8;
    if (size > b.size() - body) break;
    if (id == "fmt " && size >= 16) {
      format_tag = Le(b, body, 2);
      clip.format.channels = Le(b, body + 2, 2);
      clip.format.sample_rate = Le(b, body + 4, 4);
      bits = Le(b, body + 14, 2);
      if (format_tag == 0xfffe && size >= 26) format_tag = Le(b, body + 24, 2);
    } else if (id == "data" && clip.format.channels > 0) {
      if (format_tag == 1 && bits == 16) {
        for (size_t k = 0; k + 1 < size; k += 2) {
          clip.samples.push_back(static_cast<int16_t>(Le(b, body + k, 2)) /
                                 32768.0f);
        }
      } else if (format_tag == 3 && bits == 32) {
        for (size_t k = 0; k + 3 < size; k += 4) {
          uint32_t u = Le(b, body + k, 4);
          float f;
          std::memcpy(&f, &u, 4);
          clip.samples.push_back(f);
        }
      } else {
        return std::nullopt;
      }
      clip.samples.resize(clip.samples.size() -
                          clip.samples.size() % clip.format.channels);
      return clip;
    }
    at = body + size + (size & 1);
  }
  return std::nullopt;
}

class HeadlessEngine;
task::Mutex engines_mu;
std::weak_ptr<HeadlessEngine> last_engine GUARDED_BY(engines_mu);
std::function<void(const AudioEngine*)> change_handler GUARDED_BY(engines_mu);

class HeadlessEngine : public AudioEngine {
 public:
  HeadlessEngine() {
    // Held while read: the driver may replace the world meanwhile.
    const auto world = headless::CurrentWorld();
    const js::Value& audio = world->audio;
    if (const js::Value& file = js::Get(audio, "file"); file.IsString()) {
      clip_ = ReadWav(file.AsString());
    }
    if (const js::Value& e = js::Get(audio, "startError"); e.IsString()) {
      start_error_ = e.AsString();
    }
  }
  ~HeadlessEngine() override { Stop(); }

  AudioFormat InputFormat() override {
    return clip_ ? clip_->format : AudioFormat{};
  }
  void InstallTap(uint32_t frames, Tap tap) override {
    task::MutexLock lock(&mu_);
    frames_ = frames;
    tap_ = std::move(tap);
  }
  void RemoveTap() override {
    task::MutexLock lock(&mu_);
    tap_ = nullptr;
  }
  void Prepare() override {}
  Result<void> Start() override {
    if (start_error_) return Fail(*start_error_);
    if (!clip_) return Fail("The operation couldn't be completed. (no input)");
    Stop();
    {
      task::MutexLock lock(&mu_);
      stopping_ = false;
    }
    player_ = std::thread([this] { Play(); });
    return {};
  }
  void Stop() override {
    {
      task::MutexLock lock(&mu_);
      stopping_ = true;
    }
    wake_.SignalAll();
    if (player_.joinable()) player_.join();
  }

 private:
  // Hands the clip to the tap one buffer at a time, each when its last
  // frame would have been heard.
  void Play() {
    const AudioFormat format = clip_->format;
    const size_t total = clip_->samples.size() / format.channels;
    const auto begin = Steady::now();
    const double host_begin = HostSeconds();
    task::MutexLock lock(&mu_);
    for (size_t at = 0; at < total && !stopping_;) {
      const size_t n = std::min<size_t>(frames_, total - at);
      const auto due =
          begin +
          std::chrono::duration_cast<Steady::duration>(
              std::chrono::duration<double>((at + n) / format.sample_rate));
      while (!stopping_ && wake_.WaitUntil(&mu_, due)) {
      }
      if (stopping_) break;
      AudioBuffer buffer;
      buffer.format = format;
      buffer.frames = static_cast<uint32_t>(n);
      buffer.samples.assign(
          clip_->samples.begin() + static_cast<ptrdiff_t>(at * format.channels),
          clip_->samples.begin() +
              static_cast<ptrdiff_t>((at + n) * format.channels));
      buffer.host_time = host_begin + at / format.sample_rate;
      at += n;
      if (tap_) tap_(buffer);
    }
  }

  std::optional<Clip> clip_;
  std::optional<std::string> start_error_;
  task::Mutex mu_;
  task::CondVar wake_;
  uint32_t frames_ GUARDED_BY(mu_) = 1024;
  Tap tap_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  std::thread player_;  // touched only by Start and Stop
};

void ListenForDeviceChanges() {
  static std::once_flag once;
  std::call_once(once, [] {
    headless::Driver::Shared().On("audioDeviceChange", [](const js::Object&) {
      std::shared_ptr<HeadlessEngine> engine;
      std::function<void(const AudioEngine*)> handler;
      {
        task::MutexLock lock(&engines_mu);
        engine = last_engine.lock();
        handler = change_handler;
      }
      if (engine && handler) handler(engine.get());
    });
  });
}

}  // namespace

namespace {
// Whether the app has asked for the microphone: from then on the user has
// answered, for the life of the process as the system keeps it, whatever
// worlds the driver's events make meanwhile.
std::atomic<bool> asked{false};
}  // namespace

bool AudioAuthorized() {
  return AudioAuthorization() == AudioAuth::kAuthorized;
}

AudioAuth AudioAuthorization() {
  const std::shared_ptr<const headless::World> world = headless::CurrentWorld();
  const js::Value& never = js::Get(world->audio, "asked");
  if (never.IsBool() && !never.AsBool() && !asked) {
    return AudioAuth::kNotDetermined;
  }
  const js::Value& v = js::Get(world->audio, "authorized");
  return !v.IsBool() || v.AsBool() ? AudioAuth::kAuthorized
                                   : AudioAuth::kDenied;
}

void RequestAudioAccess(std::function<void(bool)> done) {
  asked = true;
  std::thread([done = std::move(done)] { done(AudioAuthorized()); }).detach();
}

double HostSeconds() {
  return std::chrono::duration<double>(Steady::now().time_since_epoch())
      .count();
}

std::shared_ptr<AudioEngine> MakeAudioEngine() {
  auto engine = std::make_shared<HeadlessEngine>();
  ListenForDeviceChanges();
  task::MutexLock lock(&engines_mu);
  last_engine = engine;
  return engine;
}

void OnAudioConfigurationChange(
    std::function<void(const AudioEngine* engine)> handler) {
  ListenForDeviceChanges();
  task::MutexLock lock(&engines_mu);
  change_handler = std::move(handler);
}

}  // namespace kst::mac::platform
