#include "ref/opt_out.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/ascii.h"
#include "base/env.h"
#include "js/strings.h"
#include "js/value.h"
#include "paths/paths.h"
#include "ref/record.h"

namespace kst::ref {

std::string NoCountsFile() { return paths::Join({paths::Home(), "no-counts"}); }

bool EnvCountsOff() {
  const std::optional<std::string> set = GetEnv("KESTRINE_NO_COUNTS");
  if (!set) return false;
  const std::string v = js::Trim(*set);
  for (const char* on : {"1", "true", "yes", "on"}) {
    if (EqualFoldAscii(v, on)) return true;
  }
  return false;
}

bool CountsOff() {
  if (EnvCountsOff()) return true;
  struct stat st;
  return lstat(NoCountsFile().c_str(), &st) == 0;
}

void OptOut() {
  // Every run with the variable set comes here: one that finds the opt-out
  // made already changes nothing, so that a home disk that stalls holds up
  // none of them.
  struct stat st;
  const bool marked = lstat(NoCountsFile().c_str(), &st) == 0;
  const std::string ref = RefFile();
  const bool counted = lstat(ref.c_str(), &st) == 0 || errno != ENOENT;
  if (!marked && paths::MakeHome()) {
    const int fd =
        open(NoCountsFile().c_str(),
             O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) close(fd);
  }
  if (counted) unlink(ref.c_str());
}

std::string NoCountsShown() { return paths::Tilde(NoCountsFile()); }

}  // namespace kst::ref
