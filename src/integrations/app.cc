#include "integrations/app.h"

#include <cmath>

namespace kst::integrations {

long long PickApp::Pid() const {
  const double n = std::trunc(js::Number(pid));
  // Beyond the range of process ids a number could only turn into another
  // pid (or -1, every process) on its way to a system call.
  constexpr double kLargest = 2147483647.0;
  if (!std::isfinite(n) || n <= 0 || n > kLargest) return 0;
  return static_cast<long long>(n);
}

}  // namespace kst::integrations
