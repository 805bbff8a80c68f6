// The remote machines the user has added for ssh links (hub state, hub
// lock).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "hub/conn.h"

namespace kst::hub {

// One machine, whether or not its link is up.
struct Machine {
  std::string host;   // as the user would type it after ssh
  std::string state;  // "connecting", "connected", "error", ...
  // The peer key of its link once linked: the other hub's identity.
  std::string key;
  // Its ssh link's connection while the link is up.
  ConnRef link;
};

struct MachineState {
  // In the order they were added.
  std::vector<std::shared_ptr<Machine>> list;
};

}  // namespace kst::hub
