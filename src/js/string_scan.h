// The search for where plain string text ends, many bytes at a time: the
// JSON reader copies what lies before it at once and looks at the byte
// that stops it (a closing quote, an escape, a control character or the
// start of a multi-byte character).
//
// Three ways to search give the same answers: a plain loop that every
// build has, SSE2 on x86-64 and NEON on arm64. The reader takes the one
// chosen at start (the fastest the build has); tests force each in turn.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#if defined(__x86_64__) || defined(_M_X64)
#include <emmintrin.h>
#define KST_SCAN_SSE2 1
#endif

namespace kst::js {

enum class ScanPath { kPlain, kSse2, kNeon };

// The same as FindStringStop below, through `path`. REQUIRES: `path` is
// one of AvailableScanPaths().
size_t FindStringStopWith(ScanPath path, std::string_view s, size_t from);

namespace internal {
// The path FindStringStop takes (see ForceScanPath).
extern ScanPath g_scan_path;
#if KST_SCAN_SSE2
// A mask of the bytes among the 16 at `at` that stop plain text.
inline uint32_t Sse2Stops(const char* at) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
  // Signed, bytes from 0x80 up are negative: one compare finds them and
  // the control characters both.
  const __m128i hit =
      _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')),
                                _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
                   _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)));
  return static_cast<uint32_t>(_mm_movemask_epi8(hit));
}
#endif
}  // namespace internal

// The offset of the first byte at or after `from` in `s` that is a double
// quote, a backslash, below 0x20 or above 0x7f; s.size() when there is
// none. REQUIRES: from <= s.size().
//
// Most strings and names are short: their first block is looked at here,
// inline in the reader's loop, and only a longer search makes a call.
inline size_t FindStringStop(std::string_view s, size_t from) {
#if KST_SCAN_SSE2
  if (internal::g_scan_path == ScanPath::kSse2 && s.size() - from >= 16) {
    const uint32_t m = internal::Sse2Stops(s.data() + from);
    if (m != 0) return from + static_cast<size_t>(std::countr_zero(m));
    return FindStringStopWith(ScanPath::kSse2, s, from + 16);
  }
#endif
  return FindStringStopWith(internal::g_scan_path, s, from);
}

// The ways this build can search, the plain loop first.
std::vector<ScanPath> AvailableScanPaths();

// Makes FindStringStop (and so the JSON reader) search through `path`
// from now on, process-wide, and returns the one it used before. For
// tests; REQUIRES: `path` is available, and no JSON is read meanwhile on
// another thread.
ScanPath ForceScanPath(ScanPath path);

}  // namespace kst::js
