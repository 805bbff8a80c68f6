// Commands the hub has sent to a browser (or to a linked hub) and whose
// answer it awaits (hub state, hub lock). The dispatcher takes answers out
// of the pending table; StartCmd (commands.h) puts commands in.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "hub/conn.h"
#include "task/future.h"
#include "task/runtime.h"

namespace kst::hub {

// One command waiting for its answer.
struct BrowserCmd {
  task::Future f;  // settled with the answer, the time-out or the link's loss
  task::Timer timer;  // the time-out
  ConnRef conn;       // the connection the command went to
};

struct CommandState {
  // The last command number used; ids are "c" and the number.
  int64_t counter = 0;
  // Command id to the command.
  std::map<std::string, BrowserCmd, std::less<>> pending;
};

}  // namespace kst::hub
