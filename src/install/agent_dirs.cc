#include "install/agent_dirs.h"

#include "base/env.h"
#include "paths/paths.h"

namespace kst::install {

std::string XdgConfig() {
  std::string dir = GetEnvText("XDG_CONFIG_HOME");
  if (!dir.empty()) return dir;
  return paths::Join({paths::UserHome(), ".config"});
}

std::string CodexHome() {
  std::string dir = GetEnvText("CODEX_HOME");
  if (!dir.empty()) return dir;
  return paths::Join({paths::UserHome(), ".codex"});
}

std::string OpencodeHome() { return paths::Join({XdgConfig(), "opencode"}); }

}  // namespace kst::install
