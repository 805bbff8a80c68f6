/*
 * Names both programs by absolute path, without a lookup, and never returns null.
 */
#if defined(__APPLE__)

#include "clipboard/system.h"
#include "clipboard/tool.h"

namespace kst::clipboard {

std::unique_ptr<Backend> PlatformTools() {
  return ToolBackend(
      {.copy = {"/usr/bin/pbcopy"}, .paste = {"/usr/bin/pbpaste"}});
}

}  // namespace kst::clipboard

#endif
