// Converts input buffers of any rate and channel count to 16-bit mono PCM
// at another rate, on the fly: the channels are averaged (downmix) and the
// result resampled. The resampler keeps a little history between buffers,
// so consecutive buffers of one stream join without clicks. Not
// thread-safe: the caller serialises its calls.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/error.h"
#include "mac/platform/audio.h"

namespace kst::mac::platform {

class AudioConverter {
 public:
  // None when either rate is not above 0 or `from` has no channels.
  static std::unique_ptr<AudioConverter> Make(const AudioFormat& from,
                                              double to_rate);
  ~AudioConverter();
  AudioConverter(const AudioConverter&) = delete;
  AudioConverter& operator=(const AudioConverter&) = delete;

  // Forgets the history of the previous stream.
  void Reset();

  // The samples `in` converts to; fails when `in` is not in the format the
  // converter was made for.
  Result<std::vector<int16_t>> Convert(const AudioBuffer& in);

 private:
  AudioConverter(AudioFormat from, double to_rate, void* soxr);
  AudioFormat from_;
  double to_rate_;
  void* soxr_;  // soxr_t
};

}  // namespace kst::mac::platform
