// The headless workspace is the world's processes: the installed
// applications are those the world runs. What the app does to it is
// printed: {"effect": "openURL", "url"}, {"effect": "activate", "self":
// true} and {"effect": "activate", "pid"}.
#include "mac/platform/workspace.h"

#include "js/value.h"
#include "mac/platform/headless/driver.h"
#include "mac/platform/headless/world.h"
#include "mac/platform/screen_capture.h"

namespace kst::mac::platform {

bool ApplicationInstalled(const std::string& bundle_id) {
  const auto world = headless::CurrentWorld();
  for (const headless::WorldProcess& p : world->processes) {
    if (p.app.bundle_id == bundle_id) return true;
  }
  return false;
}

std::optional<std::string> ApplicationDisplayName(
    const std::string& bundle_id) {
  const auto world = headless::CurrentWorld();
  for (const headless::WorldProcess& p : world->processes) {
    if (p.app.bundle_id == bundle_id) return p.app.name;
  }
  return std::nullopt;
}

void OpenURL(const std::string& url) {
  headless::Driver::Shared().Emit(
      js::NewObject("effect", "openURL", "url", url));
}

std::vector<RunningApp> RegularApplications() {
  std::vector<RunningApp> apps;
  const auto world = headless::CurrentWorld();
  for (const headless::WorldProcess& p : world->processes) {
    if (p.app.bundle_id) apps.push_back(p.app);
  }
  return apps;
}

std::optional<std::string> AppIconPng(const RunningApp& app, int pixels) {
  if (!app.bundle_id || pixels <= 0) return std::nullopt;
  // A plain square of a colour of the app's own.
  const size_t h = std::hash<std::string>{}(*app.bundle_id);
  Image image{pixels, pixels, {}};
  image.rgba.reserve(static_cast<size_t>(pixels) * pixels * 4);
  for (int i = 0; i < pixels * pixels; ++i) {
    image.rgba.insert(image.rgba.end(),
                      {static_cast<uint8_t>(h), static_cast<uint8_t>(h >> 8),
                       static_cast<uint8_t>(h >> 16), 255});
  }
  return EncodePng(image);
}

void ActivateSelf() {
  headless::Driver::Shared().Emit(
      js::NewObject("effect", "activate", "self", true));
}

bool ActivateApplication(pid_t pid) {
  if (Terminated(pid)) return false;
  headless::Driver::Shared().Emit(
      js::NewObject("effect", "activate", "pid", pid));
  return true;
}

bool Terminated(pid_t pid) { return !RunningApplication(pid).has_value(); }

}  // namespace kst::mac::platform
