// The headless workspace: the installed applications are those the world
// runs, and an opened address is shown as {"effect": "openURL", "url"}.
#include "mac/platform/workspace.h"

#include "js/value.h"
#include "mac/platform/headless/driver.h"
#include "mac/platform/headless/world.h"

namespace kst::mac::platform {

bool ApplicationInstalled(const std::string& bundle_id) {
  for (const headless::WorldProcess& p : headless::CurrentWorld()->processes) {
    if (p.app.bundle_id == bundle_id) return true;
  }
  return false;
}

void OpenURL(const std::string& url) {
  headless::Driver::Shared().Emit(js::NewObject("effect", "openURL", "url", url));
}

}  // namespace kst::mac::platform
