/*
 * Walks the chunks of a RIFF/WAVE file, keeping the byte rate from the fmt chunk until the data
 * chunk turns it into seconds.
 */
#include "narrate/wav.h"

#include <algorithm>
#include <cstdint>

namespace kst::narrate {
namespace {

// Going through unsigned char keeps bytes of 0x80 and up from sign-extending over the higher ones.
uint32_t U32(std::string_view d, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(d[at])) |
         static_cast<uint32_t>(static_cast<unsigned char>(d[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(d[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(d[at + 3])) << 24;
}

}  // namespace

std::optional<double> WavSeconds(std::string_view data) {
  if (data.size() < 44 || data.substr(0, 4) != "RIFF" ||
      data.substr(8, 4) != "WAVE") {
    return std::nullopt;
  }
  uint32_t byte_rate = 0;
  // 64 bits: a chunk size near 4 GiB must not wrap the position around.
  for (uint64_t p = 12; p + 8 <= data.size();) {
    const std::string_view id = data.substr(p, 4);
    const uint64_t size = U32(data, p + 4);
    if (id == "fmt " && p + 20 <= data.size()) {
      byte_rate = U32(data, p + 16);
    } else if (id == "data") {
      if (byte_rate == 0) return std::nullopt;
      const uint64_t length = std::min<uint64_t>(size, data.size() - p - 8);
      return static_cast<double>(length) / byte_rate;
    }
    // Chunks are padded to an even length that the size field leaves out: size 3 moves on by 8 + 3
    // + 1 = 12 bytes.
    p += 8 + size + (size & 1);
  }
  return std::nullopt;
}

}  // namespace kst::narrate
