#include "mac/platform/system.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "mac/platform/headless/world.h"
#include "paths/paths.h"

namespace kst::mac::platform {

pid_t ProcessId() {
  auto world = headless::CurrentWorld();
  return world->pid ? *world->pid : getpid();
}

std::string UserHome() { return paths::UserHome(); }

std::string LoginShell() { return headless::CurrentWorld()->login_shell; }

void Exit(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace kst::mac::platform
