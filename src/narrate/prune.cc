/*
 * Deletes the entries of the kept-narrations folder that are past their time, judged against a
 * clock value the caller passes in.
 */
#include "narrate/prune.h"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include "paths/paths.h"

namespace kst::narrate {

std::string KeptDir() { return paths::Join({paths::Home(), "narrations"}); }

void PruneRecordings(double now_ms) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it(KeptDir(), ec);
  if (ec) return;
  for (const fs::directory_entry& entry : it) {
    struct stat st;
    // lstat looks at a link itself, so a link goes by its own age, not its target's.
    if (lstat(entry.path().c_str(), &st) != 0) continue;
    const double modified_ms =
        static_cast<double>(st.st_mtime) * 1000.0;
    if (now_ms - modified_ms > kKeepMs) fs::remove_all(entry.path(), ec);
  }
}

}  // namespace kst::narrate
