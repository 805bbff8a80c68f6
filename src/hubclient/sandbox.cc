/*
 * Lets the text of the process's own uid map decide; a failed read means no.
 */
#include "hubclient/sandbox.h"

#include "base/file.h"
#include "paths/paths.h"

namespace kst::hubclient {

bool InSandbox() {
#if defined(__linux__)
  const Result<std::string> map = ReadFile("/proc/self/uid_map");
  return map && paths::MapsOneId(*map);
#else
  return false;
#endif
}

}  // namespace kst::hubclient
