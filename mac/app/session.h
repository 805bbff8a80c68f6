// An agent session the hub offers as a receiver of picks.
#pragma once

#include <optional>
#include <string>

namespace kst::mac {

struct Session {
  std::string id;
  std::string label;
  std::optional<std::string> harness;  // the agent's name, "claude"
};

}  // namespace kst::mac
