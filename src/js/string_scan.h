// The search for where plain string text ends, many bytes at a time: the
// JSON reader copies what lies before it at once and looks at the byte
// that stops it (a closing quote, an escape, a control character or the
// start of a multi-byte character).
//
// Three ways to search give the same answers: a plain loop that every
// build has, SSE2 on x86-64 and NEON on arm64. The reader takes the one
// chosen at start (the fastest the build has); tests force each in turn.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace kst::js {

enum class ScanPath { kPlain, kSse2, kNeon };

// The offset of the first byte at or after `from` in `s` that is a double
// quote, a backslash, below 0x20 or above 0x7f; s.size() when there is
// none. REQUIRES: from <= s.size().
size_t FindStringStop(std::string_view s, size_t from);

// The same through `path`. REQUIRES: `path` is one of AvailableScanPaths().
size_t FindStringStopWith(ScanPath path, std::string_view s, size_t from);

// The ways this build can search, the plain loop first.
std::vector<ScanPath> AvailableScanPaths();

// Makes FindStringStop (and so the JSON reader) search through `path`
// from now on, process-wide, and returns the one it used before. For
// tests; REQUIRES: `path` is available, and no JSON is read meanwhile on
// another thread.
ScanPath ForceScanPath(ScanPath path);

}  // namespace kst::js
