/*
 * Tries the choices in a fixed order and returns the first that exists; a null from PlatformTools
 * falls through, so the caller never gets null.
 */
#include "clipboard/system.h"

#include "base/env.h"
#include "clipboard/file.h"
#include "paths/paths.h"

namespace kst::clipboard {

std::string HomeFile(std::string_view home) {
  return paths::Join({home, "clipboard.txt"});
}

std::unique_ptr<Backend> System(std::string_view home) {
  const std::string file = GetEnvText(kFileVariable);
  if (!file.empty()) return FileBackend(file);
  if (std::unique_ptr<Backend> tools = PlatformTools()) return tools;
  return FileBackend(HomeFile(home));
}

}  // namespace kst::clipboard
