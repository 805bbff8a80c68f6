#include "base/descriptor_limit.h"

#include <limits.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

namespace kst {
namespace {

// The soft limit found and the one it was raised to by the last raise;
// both 0 until then. Set once at start in practice; read by every launch.
std::atomic<rlim_t> found{0};
std::atomic<rlim_t> raised_to{0};

}  // namespace

Status RaiseDescriptorLimit() {
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return Failf("raise the descriptor limit: {}", std::strerror(errno));
  }
  rlim_t want = limit.rlim_max;
#if defined(__APPLE__)
  // The kernel refuses a soft limit above OPEN_MAX whatever the hard one.
  want = std::min<rlim_t>(want, OPEN_MAX);
#endif
  if (limit.rlim_cur >= want) return {};
  const rlim_t before = limit.rlim_cur;
  limit.rlim_cur = want;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return Failf("raise the descriptor limit: {}", std::strerror(errno));
  }
  raised_to.store(0);
  found.store(before);
  raised_to.store(want);
  return {};
}

std::optional<rlimit> ChildDescriptorLimit() {
  const rlim_t to = raised_to.load();
  const rlim_t from = found.load();
  if (to == 0) return std::nullopt;
  rlimit now;
  // Someone set the limit since (a test, a caller of setrlimit): theirs
  // stands.
  if (getrlimit(RLIMIT_NOFILE, &now) != 0 || now.rlim_cur != to) {
    return std::nullopt;
  }
  now.rlim_cur = std::min(from, now.rlim_max);
  return now;
}

}  // namespace kst
