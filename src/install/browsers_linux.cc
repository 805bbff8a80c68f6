#if !defined(__APPLE__)
#include "install/agent_dirs.h"
#include "install/browsers.h"
#include "paths/paths.h"

namespace kst::install {

// The same browsers as on the Mac, where they have a Linux build: each
// keeps its profile, and so its NativeMessagingHosts folder, under the
// XDG configuration folder.
std::vector<std::string> BrowserDirs() {
  static constexpr const char* kNames[] = {
      "google-chrome",
      "google-chrome-beta",
      "google-chrome-unstable",
      "google-chrome-canary",
      "chromium",
      "BraveSoftware/Brave-Browser",
      "microsoft-edge",
      "microsoft-edge-beta",
      "microsoft-edge-dev",
      "vivaldi",
      "opera",
      "yandex-browser",
      "thorium",
      "net.imput.helium",
  };
  const std::string config = XdgConfig();
  std::vector<std::string> dirs;
  for (const char* name : kNames) dirs.push_back(paths::Join({config, name}));
  return dirs;
}

}  // namespace kst::install
#endif
