/*
 * Turns buffers of interleaved float samples into mono 16-bit samples at another rate. Make opens
 * one soxr stream for a fixed input format, and Convert averages the channels before feeding that
 * stream. The stream carries filter state from call to call, so consecutive buffers must come in
 * order; Reset drops that state before unrelated audio.
 */
#include "mac/platform/audio_converter.h"

#include <soxr.h>

#include <cmath>

namespace kst::mac::platform {
namespace {

soxr_t Create(double from_rate, double to_rate) {
  soxr_error_t error = nullptr;
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_INT16_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  // One channel whatever the input has, because Convert mixes down first.
  soxr_t s = soxr_create(from_rate, to_rate, 1, &error, &io, &quality, nullptr);
  return error == nullptr ? s : nullptr;
}

}  // namespace

std::string AudioFormat::Description() const {
  return "<AVAudioFormat: " + std::to_string(channels) + " ch, " +
         std::to_string(static_cast<int64_t>(sample_rate)) + " Hz, Float32>";
}

std::unique_ptr<AudioConverter> AudioConverter::Make(const AudioFormat& from,
                                                     double to_rate) {
  // Written as negated comparisons so that a NaN rate is refused too.
  if (!(from.sample_rate > 0) || !(to_rate > 0) || from.channels == 0) {
    return nullptr;
  }
  soxr_t s = Create(from.sample_rate, to_rate);
  if (s == nullptr) return nullptr;
  return std::unique_ptr<AudioConverter>(new AudioConverter(from, to_rate, s));
}

AudioConverter::AudioConverter(AudioFormat from, double to_rate, void* soxr)
    : from_(from), to_rate_(to_rate), soxr_(soxr) {}

AudioConverter::~AudioConverter() { soxr_delete(static_cast<soxr_t>(soxr_)); }

void AudioConverter::Reset() { soxr_clear(static_cast<soxr_t>(soxr_)); }

Result<std::vector<int16_t>> AudioConverter::Convert(const AudioBuffer& in) {
  // The size check also keeps the index `f * ch + c` below inside `samples`.
  if (in.format.channels != from_.channels ||
      in.format.sample_rate != from_.sample_rate ||
      in.samples.size() != static_cast<size_t>(in.frames) * from_.channels) {
    return Fail("The buffer is not in the converter's input format (" +
                in.format.Description() + ")");
  }
  std::vector<float> mono(in.frames);
  const uint32_t ch = from_.channels;
  for (uint32_t f = 0; f < in.frames; ++f) {
    float sum = 0;
    for (uint32_t c = 0; c < ch; ++c) sum += in.samples[f * ch + c];
    mono[f] = sum / static_cast<float>(ch);
  }
  // The proportional length plus 64 spare samples, as output held back earlier can come out now:
  // 480 frames from 48000 to 16000 Hz give 160 + 64 = 224.
  const size_t capacity = static_cast<size_t>(
      std::floor(to_rate_ * in.frames / from_.sample_rate) + 64);
  std::vector<int16_t> out(capacity);
  size_t used = 0, made = 0;
  soxr_error_t error =
      soxr_process(static_cast<soxr_t>(soxr_), mono.data(), mono.size(), &used,
                   out.data(), out.size(), &made);
  if (error != nullptr)
    return Fail(std::string("The resampler failed: ") + error);
  // Drops the unwritten tail; an empty result is no error.
  out.resize(made);
  return out;
}

}  // namespace kst::mac::platform
