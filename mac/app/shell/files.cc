#include "mac/app/shell/files.h"

#include <sys/stat.h>

namespace kst::mac {

void MakeDirs(const std::string& dir, mode_t mode) {
  // Each ancestor in turn, shortest first.
  for (size_t pos = dir.find('/', 1);; pos = dir.find('/', pos + 1)) {
    std::string part = dir.substr(0, pos);
    if (!part.empty()) mkdir(part.c_str(), mode);
    if (pos == std::string::npos) break;
  }
}

}  // namespace kst::mac
