// Kept recordings: narrations whose delivery failed stay on disk for a
// retry, but not for ever.
#pragma once

#include <string>

namespace kst::narrate {

// Home/narrations: one entry per kept narration.
std::string KeptDir();

// How long a kept narration stays.
inline constexpr double kKeepMs = 7.0 * 24 * 60 * 60 * 1000;

// Removes, with all they contain, the entries of KeptDir() modified more
// than kKeepMs before `now_ms` (milliseconds since the Unix epoch).
// Entries that cannot be examined are skipped; never fails. Blocks on the
// file system.
void PruneRecordings(double now_ms);

}  // namespace kst::narrate
