/*
 * Answers questions about running applications from the current world's process list, read afresh
 * on each call; the first matching entry wins.
 */
#include "mac/platform/apps.h"

#include "mac/platform/headless/world.h"

namespace kst::mac::platform {

std::optional<RunningApp> RunningApplication(pid_t pid) {
  auto world = headless::CurrentWorld();
  for (const headless::WorldProcess& p : world->processes) {
    if (p.app.pid == pid) return p.app;
  }
  return std::nullopt;
}

std::vector<RunningApp> RunningApplications() {
  std::vector<RunningApp> apps;
  // The local keeps the world alive while the loop walks its list, should another world replace it
  // meanwhile.
  const auto world = headless::CurrentWorld();
  for (const headless::WorldProcess& p : world->processes) {
    apps.push_back(p.app);
  }
  return apps;
}

std::optional<RunningApp> FrontmostApplication() {
  auto world = headless::CurrentWorld();
  for (const headless::WorldProcess& p : world->processes) {
    if (p.frontmost) return p.app;
  }
  return std::nullopt;
}

}  // namespace kst::mac::platform
