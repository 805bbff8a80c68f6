#include "js/string_scan.h"

#include <bit>
#include <cstdint>
#include <cstring>
#if defined(__aarch64__)
#include <arm_neon.h>
#define KST_SCAN_NEON 1
#endif

namespace kst::js {
namespace {

inline bool IsStop(unsigned char b) {
  return b == '"' || b == '\\' || b < 0x20 || b >= 0x80;
}

size_t FindPlain(std::string_view s, size_t from) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t i = from;
  // Eight bytes at a time: a byte is marked when it is below 0x20, equals
  // '"' or '\\' (a zero after the xor), or has its top bit. A borrow of
  // the subtractions starts only at a true stop and marks only bytes above
  // it, so the lowest mark is exact.
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  for (; s.size() - i >= 8; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    const uint64_t quote = w ^ (kOnes * '"');
    const uint64_t slash = w ^ (kOnes * '\\');
    const uint64_t stops =
        (((w - kOnes * 0x20) & ~w) | ((quote - kOnes) & ~quote) |
         ((slash - kOnes) & ~slash) | w) &
        kHigh;
    if (stops != 0) {
      if constexpr (std::endian::native == std::endian::little) {
        return i + static_cast<size_t>(std::countr_zero(stops)) / 8;
      } else {
        break;  // the byte loop below finds it
      }
    }
  }
  for (; i < s.size(); ++i) {
    if (IsStop(p[i])) return i;
  }
  return s.size();
}

#if KST_SCAN_SSE2
size_t FindSse2(std::string_view s, size_t from) {
  const char* p = s.data();
  size_t i = from;
  using internal::Sse2Stops;
  // Most strings are short: one block first, before the loop over four.
  if (s.size() - i >= 16) {
    const uint32_t m = Sse2Stops(p + i);
    if (m != 0) return i + static_cast<size_t>(std::countr_zero(m));
    i += 16;
  }
  for (; s.size() - i >= 64; i += 64) {
    const uint64_t m = uint64_t{Sse2Stops(p + i)} |
                       uint64_t{Sse2Stops(p + i + 16)} << 16 |
                       uint64_t{Sse2Stops(p + i + 32)} << 32 |
                       uint64_t{Sse2Stops(p + i + 48)} << 48;
    if (m != 0) return i + static_cast<size_t>(std::countr_zero(m));
  }
  for (; s.size() - i >= 16; i += 16) {
    const uint32_t m = Sse2Stops(p + i);
    if (m != 0) return i + static_cast<size_t>(std::countr_zero(m));
  }
  return FindPlain(s, i);
}
#endif

#if KST_SCAN_NEON
size_t FindNeon(std::string_view s, size_t from) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  size_t i = from;
  const uint8x16_t quote = vdupq_n_u8('"');
  const uint8x16_t slash = vdupq_n_u8('\\');
  const int8x16_t space = vdupq_n_s8(0x20);
  for (; s.size() - i >= 16; i += 16) {
    const uint8x16_t v = vld1q_u8(p + i);
    // Signed, bytes from 0x80 up are negative: one compare finds them and
    // the control characters both.
    const uint8x16_t hit =
        vorrq_u8(vorrq_u8(vceqq_u8(v, quote), vceqq_u8(v, slash)),
                 vcltq_s8(vreinterpretq_s8_u8(v), space));
    // Each byte of `hit` is 0 or 0xff; narrowing by four bits per byte
    // gives a 64-bit mask with a nibble per byte, in byte order.
    const uint8x8_t nibbles = vshrn_n_u16(vreinterpretq_u16_u8(hit), 4);
    const uint64_t m = vget_lane_u64(vreinterpret_u64_u8(nibbles), 0);
    if (m != 0) return i + static_cast<size_t>(std::countr_zero(m)) / 4;
  }
  return FindPlain(s, i);
}
#endif

constexpr ScanPath kBest =
#if KST_SCAN_SSE2
    ScanPath::kSse2;
#elif KST_SCAN_NEON
    ScanPath::kNeon;
#else
    ScanPath::kPlain;
#endif

}  // namespace

ScanPath internal::g_scan_path = kBest;

size_t FindStringStopWith(ScanPath path, std::string_view s, size_t from) {
  switch (path) {
#if KST_SCAN_SSE2
    case ScanPath::kSse2:
      return FindSse2(s, from);
#endif
#if KST_SCAN_NEON
    case ScanPath::kNeon:
      return FindNeon(s, from);
#endif
    default:
      return FindPlain(s, from);
  }
}

std::vector<ScanPath> AvailableScanPaths() {
  std::vector<ScanPath> paths = {ScanPath::kPlain};
  if (kBest != ScanPath::kPlain) paths.push_back(kBest);
  return paths;
}

ScanPath ForceScanPath(ScanPath path) {
  const ScanPath before = internal::g_scan_path;
  internal::g_scan_path = path;
  return before;
}

}  // namespace kst::js
