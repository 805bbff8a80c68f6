#include "base/descriptor_limit.h"

#include <limits.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kst {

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
  limit.rlim_cur = want;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return Failf("raise the descriptor limit: {}", std::strerror(errno));
  }
  return {};
}

}  // namespace kst
