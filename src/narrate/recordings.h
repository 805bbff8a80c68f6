// Kept recordings: a narration whose recording could not be transcribed
// stays on disk, in Home/narrations, so that it can be transcribed again
// later; what is more than a week old goes at the next hub start.
//
// A recording is named <stamp>-<id>.<wav|audio> (the stamp is TimeStamp
// with ":" and "." made "-", so names sort by time and two narrations
// never share one) and has a sidecar <recording>.json:
// {id, ...metadata, keptAt}. Both are mode 0600 in a 0700 directory.
// Nothing reads a sidecar back; it tells a person what the file was.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"
#include "js/value.h"

namespace kst::narrate {

// Home/narrations
std::string KeptDir();
// <home>/narrations, for a hub that was told its home.
std::string KeptDir(std::string_view home);

// How long a kept narration stays.
inline constexpr double kKeepMs = 7.0 * 24 * 60 * 60 * 1000;

// The file name of the recording of narration `id` kept at `at`: the
// extension is "wav" when `mime` is not truthy or is "audio/wav", else
// "audio".
std::string RecordingName(std::chrono::system_clock::time_point at,
                          std::string_view id, const js::Value& mime);

// What KeepRecording did.
struct KeptFile {
  // The recording's full path; empty when it could not be written.
  std::string path;
  // The failure: the directory or the recording (path empty), or only the
  // sidecar (path set: the recording stays).
  Status status;
};

// Writes `audio` as a recording of narration `id` (replacing a file of
// the same name), then its sidecar: `id`, the members of `meta` in their
// order (a member `id` replaces the first in place), then `keptAt`, the
// time of writing. Blocks on the file system.
KeptFile KeepRecording(std::string_view id, std::string_view audio,
                       const js::Object& meta);
// The same in the home folder `home` (a hub's, which it was given).
KeptFile KeepRecording(std::string_view home, std::string_view id,
                       std::string_view audio, const js::Object& meta);

// Deletes the recording at `path` and its sidecar; a file already gone is
// no error. Blocks on the file system.
void DropRecording(const std::string& path);

// Removes, with all they contain, the entries of KeptDir() (recordings,
// sidecars or anything else, links followed) modified more than kKeepMs
// before `now_ms` (milliseconds since the Unix epoch). Entries that cannot
// be examined are skipped; never fails. Blocks on the file system.
void PruneRecordings(double now_ms);
// The same in the home folder `home` (a hub's, which it was given).
void PruneRecordings(std::string_view home, double now_ms);

}  // namespace kst::narrate
