// The length of a WAV recording, read from its chunks.
#pragma once

#include <optional>
#include <string_view>

namespace kst::narrate {

// Seconds of audio in `data`: the data chunk's size (no more than the bytes
// that follow its header) over the byte rate of the fmt chunk before it.
// None when `data` is not a RIFF/WAVE file of at least 44 bytes, when no
// data chunk comes, or when it comes before a fmt chunk with a byte rate
// other than 0.
std::optional<double> WavSeconds(std::string_view data);

}  // namespace kst::narrate
