#include "clipboard/system.h"

#include <cstdlib>

#include "clipboard/file.h"
#include "paths/paths.h"

namespace kst::clipboard {

std::string HomeFile() { return paths::Home() + "/clipboard.txt"; }

std::unique_ptr<Backend> System() {
  const char* file = std::getenv(kFileVariable);
  if (file != nullptr && *file != '\0') return FileBackend(file);
  if (std::unique_ptr<Backend> tools = PlatformTools()) return tools;
  return FileBackend(HomeFile());
}

}  // namespace kst::clipboard
