#if !defined(__APPLE__)

#include <cstdlib>

#include "base/subprocess.h"
#include "clipboard/system.h"
#include "clipboard/tool.h"

namespace kst::clipboard {
namespace {

bool Set(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

}  // namespace

std::unique_ptr<Backend> PlatformTools() {
  // The tools are looked up once here, so that a tool removed later fails
  // loudly in the log instead of moving the clipboard elsewhere.
  if (Set("WAYLAND_DISPLAY")) {
    auto copy = FindProgram("wl-copy");
    auto paste = FindProgram("wl-paste");
    if (copy && paste) {
      // wl-paste ends the text with a line feed of its own unless told not
      // to; wl-copy keeps the text as given.
      return ToolBackend({.copy = {*copy}, .paste = {*paste, "--no-newline"}});
    }
  }
  if (Set("DISPLAY")) {
    if (auto xclip = FindProgram("xclip")) {
      return ToolBackend(
          {.copy = {*xclip, "-selection", "clipboard", "-in"},
           .paste = {*xclip, "-selection", "clipboard", "-out"}});
    }
  }
  return nullptr;
}

}  // namespace kst::clipboard

#endif
