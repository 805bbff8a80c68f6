/*
 * Turns microphone buffers into one in-memory WAV per recording. Control moves through tasks on
 * `queue_`, which build, start, stop and drop the engine, while samples arrive separately through
 * the tap into `Consume`. The two sides meet only in the fields under `lock_`, where `recording_`
 * and `converter_` decide whether a buffer is kept. Stopping takes the collected bytes out,
 * encodes them and passes the result to the main queue.
 */
#include "mac/app/voice/recorder.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <future>

#include "mac/app/shell/log.h"
#include "mac/platform/clock.h"
#include "task/mutex.h"

namespace kst::mac {
namespace {

double NowMs() {
  return static_cast<double>(
      std::chrono::duration_cast<std::chrono::milliseconds>(
          platform::Now().time_since_epoch())
          .count());
}

// Low byte first, as WAV requires: 0x1234 is written as 34 12. Bits above the sixteenth are
// dropped.
void Put16(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>((v >> 8) & 0xff));
}

void Put32(std::string& out, uint32_t v) {
  Put16(out, v & 0xffff);
  Put16(out, v >> 16);
}

}  // namespace

std::string WAV::Encode(std::string_view pcm, int sample_rate, int channels) {
  const auto n = static_cast<uint32_t>(pcm.size());
  std::string out;
  out.reserve(44 + pcm.size());
  out += "RIFF";
  // The RIFF size leaves out its own first 8 bytes, so it is 36 header bytes plus the samples: 38
  // for 2 bytes of PCM.
  Put32(out, n + 36);
  out += "WAVE";
  out += "fmt ";
  Put32(out, 16);
  Put16(out, 1);
  Put16(out, static_cast<uint32_t>(channels));
  Put32(out, static_cast<uint32_t>(sample_rate));
  Put32(out, static_cast<uint32_t>(sample_rate * channels * 2));
  Put16(out, static_cast<uint32_t>(channels * 2));
  Put16(out, 16);
  out += "data";
  Put32(out, n);
  out += pcm;
  return out;
}

Recorder::Recorder() = default;

std::shared_ptr<Recorder> Recorder::Make() {
  std::shared_ptr<Recorder> recorder(new Recorder);
  // A weak reference lets the recorder be destroyed while the callback is still registered; a
  // later call then does nothing.
  std::weak_ptr<Recorder> weak = recorder;
  platform::OnAudioConfigurationChange(
      [weak](const platform::AudioEngine* engine) {
        if (auto self = weak.lock()) self->ConfigurationChanged(engine);
      });
  return recorder;
}

Recorder& Recorder::Shared() {
  // The heap-held pointer is never deleted, so the shared recorder isn't torn down at process
  // exit.
  static auto* shared = new std::shared_ptr<Recorder>(Make());
  return **shared;
}

void Recorder::Prepare() {
  queue_.Async([this] {
    if (!engine_) Build();
  });
}

void Recorder::Ask(std::function<void(bool)> done) {
  platform::RequestAudioAccess([done = std::move(done)](bool granted) {
    platform::OnMain([done, granted] { done(granted); });
  });
}

bool Recorder::Build() {
  if (!platform::AudioAuthorized()) return false;
  std::shared_ptr<platform::AudioEngine> engine = platform::MakeAudioEngine();
  const platform::AudioFormat format = engine->InputFormat();
  std::unique_ptr<platform::AudioConverter> converter;
  if (format.sample_rate > 0 && format.channels != 0) {
    converter = platform::AudioConverter::Make(format, kRate);
  }
  if (!converter) {
    Log("no microphone input (" + format.Description() + ")");
    return false;
  }
  std::weak_ptr<Recorder> weak = weak_from_this();
  engine->InstallTap(1024, [weak](const platform::AudioBuffer& buffer) {
    if (auto self = weak.lock()) self->Consume(buffer);
  });
  engine->Prepare();
  if (engine_) {
    engine_->Stop();
    engine_->RemoveTap();
  }
  engine_ = std::move(engine);
  // Taken only for `converter_`, which the tap thread also reads; `engine_` belongs to the queue.
  task::MutexLock lock(&lock_);
  converter_ = std::move(converter);
  return true;
}

void Recorder::Teardown() {
  if (engine_) {
    engine_->Stop();
    engine_->RemoveTap();
  }
  engine_.reset();
  task::MutexLock lock(&lock_);
  converter_.reset();
}

void Recorder::Start(std::function<void(bool)> done) {
  queue_.Async([this, done = std::move(done)] {
    {
      task::MutexLock lock(&lock_);
      // This state is set before the engine starts, or `Consume` would drop the first buffers. The
      // time is provisional until a buffer arrives.
      pcm_.clear();
      started_at_ = NowMs();
      recording_ = true;
    }
    bool result = false;
    if (engine_ || Build()) {
      {
        task::MutexLock lock(&lock_);
        if (converter_) converter_->Reset();
      }
      if (auto started = engine_->Start(); !started) {
        Log("microphone didn't start: " + started.error().message());
        // `Teardown` takes `lock_` itself, so it must run before the lock below. With the engine
        // gone, the next start builds a new one.
        Teardown();
        task::MutexLock lock(&lock_);
        recording_ = false;
      } else {
        result = true;
      }
    } else {
      task::MutexLock lock(&lock_);
      recording_ = false;
    }
    platform::OnMain([done, result] { done(result); });
  });
}

void Recorder::Stop(std::function<void(std::string, double)> done) {
  queue_.Async([this, done = std::move(done)] {
    if (engine_) {
      engine_->Stop();
      engine_->Prepare();
    }
    std::string pcm;
    double started_at = 0;
    {
      task::MutexLock lock(&lock_);
      recording_ = false;
      // The swap keeps the locked section short and leaves `pcm_` empty; encoding happens after
      // the lock is released.
      pcm.swap(pcm_);
      started_at = started_at_;
    }
    auto wav = std::make_shared<std::string>(WAV::Encode(pcm, kRate, 1));
    platform::OnMain(
        [done, wav, started_at] { done(std::move(*wav), started_at); });
  });
}

std::array<float, 4> Recorder::Bands() {
  task::MutexLock lock(&lock_);
  // Stopping doesn't clear `bands_`, so this check is what hides the old levels.
  if (!recording_) return {0, 0, 0, 0};
  return bands_;
}

std::array<float, 4> Recorder::Levels(std::span<const int16_t> samples) {
  const size_t n = samples.size();
  std::array<float, 4> levels{0, 0, 0, 0};
  if (n == 0) return levels;
  // Ten samples give quarters of 2, 2, 2 and 4. Three samples give one each to the first three
  // bands and leave the last at zero.
  const size_t q = n < 4 ? 1 : n / 4;
  for (size_t i = 0; i < 4; ++i) {
    const size_t begin = std::min(i * q, n);
    const size_t end = i == 3 ? n : std::min(i * q + q, n);
    if (begin >= end) continue;
    double sum = 0;
    for (size_t k = begin; k < end; ++k) {
      const double s = samples[k] / 32768.0;
      sum += s * s;
    }
    const double rms = std::sqrt(sum / static_cast<double>(end - begin));
    // The floor on `rms` keeps the logarithm finite for silence. At -30 dB the level is (-30 + 50)
    // / 40 = 0.5.
    const double level =
        std::min((20 * std::log10(std::max(rms, 0.00001)) + 50) / 40, 1.0);
    levels[i] = static_cast<float>(std::max(level, 0.0));
  }
  return levels;
}

void Recorder::Consume(const platform::AudioBuffer& buffer) {
  task::MutexLock lock(&lock_);
  if (!recording_ || !converter_) return;
  // If conversion fails or yields nothing, `pcm_` stays empty and the next buffer sets the time
  // again.
  if (pcm_.empty()) {
    // The first sample was captured before the tap ran: by the buffer's
    // latency when the system stamped it, else by its length.
    double behind_s = 0;
    if (buffer.host_time) {
      behind_s = std::max(0.0, platform::HostSeconds() - *buffer.host_time);
    } else if (buffer.format.sample_rate > 0) {
      behind_s = buffer.frames / buffer.format.sample_rate;
    }
    started_at_ = NowMs() - 1000 * behind_s;
  }
  // Converting under `lock_` keeps `Teardown` from destroying the converter midway.
  auto converted = converter_->Convert(buffer);
  if (!converted) {
    Log("audio conversion failed: " + converted.error().message());
    return;
  }
  const std::vector<int16_t>& out = *converted;
  if (out.empty()) return;
  for (int16_t s : out) {
    const auto u = static_cast<uint16_t>(s);
    pcm_.push_back(static_cast<char>(u & 0xff));
    pcm_.push_back(static_cast<char>(u >> 8));
  }
  bands_ = Levels(out);
}

void Recorder::ConfigurationChanged(const platform::AudioEngine* engine) {
  // `engine` is only compared, never dereferenced, so it may be stale by the time the task runs.
  queue_.Async([this, engine] {
    if (!engine_ || engine_.get() != engine) return;
    Log("audio input changed");
    Teardown();
    bool recording = false;
    {
      task::MutexLock lock(&lock_);
      recording = recording_;
    }
    // During a recording the rebuild is left to the next `Start`, and the samples so far wait in
    // `pcm_` for `Stop`.
    if (!recording) Build();
  });
}

size_t Recorder::Collected() {
  task::MutexLock lock(&lock_);
  return pcm_.size();
}

void Recorder::Drain() {
  std::promise<void> done;
  // Calling this from a task on `queue_` would deadlock, since the serial queue couldn't reach the
  // new task.
  queue_.Async([&done] { done.set_value(); });
  done.get_future().wait();
}

}  // namespace kst::mac
