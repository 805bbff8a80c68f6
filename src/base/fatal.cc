#include "base/fatal.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace kst {

[[noreturn]] void Fatal(std::string_view what) {
  std::string line(what);
  line += '\n';
  // One write, so the line is not torn by another thread's output; nothing
  // is left to do if it fails.
  [[maybe_unused]] ssize_t n = write(STDERR_FILENO, line.data(), line.size());
  std::abort();
}

[[noreturn]] void FatalErrno(std::string_view what) {
  const int err = errno;
  std::string line(what);
  line += ": ";
  line += std::strerror(err);
  Fatal(line);
}

}  // namespace kst
