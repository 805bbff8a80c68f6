#if defined(__APPLE__)
#include "install/browsers.h"
#include "paths/paths.h"

namespace kst::install {

std::vector<std::string> BrowserDirs() {
  static constexpr const char* kNames[] = {
      "Google/Chrome",
      "Google/Chrome Beta",
      "Google/Chrome Dev",
      "Google/Chrome Canary",
      "Chromium",
      "BraveSoftware/Brave-Browser",
      "Microsoft Edge",
      "Arc/User Data",
      "Microsoft Edge Beta",
      "Microsoft Edge Dev",
      "Microsoft Edge Canary",
      "Vivaldi",
      "com.operasoftware.Opera",
      "com.operasoftware.OperaGX",
      "Yandex/YandexBrowser",
      "Thorium",
      "net.imput.helium",
      "Dia/User Data",
      "Comet",
      "Sidekick",
  };
  const std::string support =
      paths::Join({paths::UserHome(), "Library/Application Support"});
  std::vector<std::string> dirs;
  for (const char* name : kNames) dirs.push_back(paths::Join({support, name}));
  return dirs;
}

// A Mac browser's program lies in its bundle, not on the PATH: only the
// folders it has made are known.
bool BrowserInstalled(size_t) { return false; }

}  // namespace kst::install
#endif
