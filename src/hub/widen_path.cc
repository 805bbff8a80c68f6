/*
 * Splits a PATH value, appends the tool folders it lacks and joins the pieces again; the
 * process-wide step applies this to the environment once.
 */
#include "hub/widen_path.h"

#include <cstdlib>
#include <mutex>
#include <vector>

#include "paths/paths.h"

namespace kst::hub {

std::string WidenedPath(std::string_view path, std::string_view home) {
  std::vector<std::string> pieces;
  // An empty piece is dropped wherever it stands: "a::b:" gives a and b, and an empty path gives
  // none.
  for (size_t start = 0; start <= path.size();) {
    size_t end = path.find(':', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) pieces.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  const std::string local = paths::Join({home, ".local/bin"});
  for (std::string_view extra :
       {std::string_view("/opt/homebrew/bin"),
        std::string_view("/home/linuxbrew/.linuxbrew/bin"),
        std::string_view("/usr/local/bin"), std::string_view("/opt/local/bin"),
        std::string_view(local)}) {
    // Compared as exact text, so /usr/local/bin/ does not count as /usr/local/bin. Added folders
    // go last, so earlier ones keep precedence.
    bool held = false;
    for (const std::string& p : pieces) held = held || p == extra;
    if (!held) pieces.emplace_back(extra);
  }
  std::string out;
  for (const std::string& p : pieces) {
    if (!out.empty()) out += ':';
    out += p;
  }
  return out;
}

void WidenPath() {
  static std::once_flag once;
  std::call_once(once, [] {
    const char* path = std::getenv("PATH");
    const char* home = std::getenv("HOME");
    setenv("PATH", WidenedPath(path ? path : "", home ? home : "").c_str(), 1);
  });
}

}  // namespace kst::hub
