// Where the agents keep their configuration, from the environment as it
// is now.
#pragma once

#include <string>

namespace kst::install {

// XDG_CONFIG_HOME when not empty, else ~/.config.
std::string XdgConfig();
// CODEX_HOME when not empty, else ~/.codex.
std::string CodexHome();
// XdgConfig()/opencode.
std::string OpencodeHome();

}  // namespace kst::install
