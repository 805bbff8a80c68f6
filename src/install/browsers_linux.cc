#if !defined(__APPLE__)
#include <array>
#include <string_view>

#include "base/subprocess.h"
#include "install/agent_dirs.h"
#include "install/browsers.h"
#include "paths/paths.h"

namespace kst::install {
namespace {

struct Known {
  std::string_view folder;
  // The commands its Linux packages put on the PATH; empty where none is
  // known.
  std::array<std::string_view, 3> programs;
};

// The same browsers as on the Mac, where they have a Linux build: each
// keeps its profile, and so its NativeMessagingHosts folder, under the
// XDG configuration folder.
constexpr Known kBrowsers[] = {
    {"google-chrome", {"google-chrome", "google-chrome-stable"}},
    {"google-chrome-beta", {"google-chrome-beta"}},
    {"google-chrome-unstable", {"google-chrome-unstable"}},
    {"google-chrome-canary", {"google-chrome-canary"}},
    {"chromium", {"chromium", "chromium-browser"}},
    {"BraveSoftware/Brave-Browser",
     {"brave-browser", "brave-browser-stable", "brave"}},
    {"microsoft-edge", {"microsoft-edge", "microsoft-edge-stable"}},
    {"microsoft-edge-beta", {"microsoft-edge-beta"}},
    {"microsoft-edge-dev", {"microsoft-edge-dev"}},
    {"vivaldi", {"vivaldi", "vivaldi-stable"}},
    {"opera", {"opera"}},
    {"yandex-browser", {"yandex-browser", "yandex-browser-stable"}},
    {"thorium", {"thorium-browser"}},
    {"net.imput.helium", {}},
};

}  // namespace

std::vector<std::string> BrowserDirs() {
  const std::string config = XdgConfig();
  std::vector<std::string> dirs;
  for (const Known& b : kBrowsers)
    dirs.push_back(paths::Join({config, b.folder}));
  return dirs;
}

bool BrowserInstalled(size_t index) {
  if (index >= std::size(kBrowsers)) return false;
  for (std::string_view program : kBrowsers[index].programs) {
    if (!program.empty() && FindProgram(std::string(program))) return true;
  }
  return false;
}

}  // namespace kst::install
#endif
