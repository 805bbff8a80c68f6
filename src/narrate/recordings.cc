/*
 * Stores a narration's audio with a JSON sidecar beside it, and deletes such pairs singly or by
 * age. The forms without a home look it up through paths::Home() and hand over to those that take
 * one, so both follow the same steps. Keeping goes folder, audio, sidecar, and stops at the first
 * failure.
 */
#include "narrate/recordings.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "base/file.h"
#include "base/time_stamp.h"
#include "js/json.h"
#include "paths/paths.h"

namespace kst::narrate {
namespace {

Status MakeKeptDir(std::string_view home) {
  if (Status made = paths::MakeHome(home); !made) return made;
  const std::string dir = KeptDir(home);
  // A folder that is already there is fine and keeps its mode; 0700 is only for one made here.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Failf("mkdir {}: {}", dir, std::strerror(errno));
  }
  return {};
}

}  // namespace

std::string KeptDir() { return KeptDir(paths::Home()); }

std::string KeptDir(std::string_view home) {
  return paths::Join({home, "narrations"});
}

std::string RecordingName(std::chrono::system_clock::time_point at,
                          std::string_view id, const js::Value& mime) {
  std::string stamp = TimeStamp(at);
  // For example, 2025-01-31T09:05:07.123Z becomes 2025-01-31T09-05-07-123Z.
  for (char& c : stamp) {
    if (c == ':' || c == '.') c = '-';
  }
  const bool wav =
      !js::Truthy(mime) || (mime.IsString() && mime.AsString() == "audio/wav");
  return fmt::format("{}-{}.{}", stamp, id, wav ? "wav" : "audio");
}

KeptFile KeepRecording(std::string_view id, std::string_view audio,
                       const js::Object& meta) {
  return KeepRecording(paths::Home(), id, audio, meta);
}

KeptFile KeepRecording(std::string_view home, std::string_view id,
                       std::string_view audio, const js::Object& meta) {
  if (Status dir = MakeKeptDir(home); !dir) return {"", std::move(dir)};
  const std::string path = paths::Join(
      {KeptDir(home),
       RecordingName(std::chrono::system_clock::now(), id, meta.Get("mime"))});
  // The audio goes first, so a failure can leave a recording without its sidecar but not a new
  // sidecar without its recording.
  if (Status written = WriteFileAtomic(path, audio, 0600); !written) {
    return {"", std::move(written)};
  }
  js::Object sidecar = js::NewObject("id", id);
  for (const auto& [key, value] : meta.Entries()) sidecar.Set(key, value);
  // Set after the members of meta, so a keptAt among them is overwritten.
  sidecar.Set("keptAt", TimeStamp(std::chrono::system_clock::now()));
  return {path, WriteFileAtomic(path + ".json", js::Stringify(sidecar), 0600)};
}

void DropRecording(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
  // Tried whatever became of the recording, so a sidecar left alone is deleted too.
  std::filesystem::remove(path + ".json", ec);
}

void PruneRecordings(double now_ms) { PruneRecordings(paths::Home(), now_ms); }

void PruneRecordings(std::string_view home, double now_ms) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it(KeptDir(home), ec);
  if (ec) return;
  for (const fs::directory_entry& entry : it) {
    // Follows a link: what counts is the age of what it names.
    const fs::file_time_type modified = fs::last_write_time(entry.path(), ec);
    if (ec) continue;
    // The file clock may count from another epoch than the system clock, so the time is converted
    // before it is compared with now_ms.
    const double modified_ms =
        std::chrono::duration<double, std::milli>(
            std::chrono::file_clock::to_sys(modified).time_since_epoch())
            .count();
    if (now_ms - modified_ms > kKeepMs) fs::remove_all(entry.path(), ec);
  }
}

}  // namespace kst::narrate
