// Commands the hub has sent to a browser (or to a linked hub) and whose
// answer it awaits (hub state, hub lock). The dispatcher takes answers out
// of the pending table; StartCmd (commands.h) puts commands in.
#pragma once

#include "hub/questions.h"

namespace kst::hub {

struct CommandState {
  // Command id ("c" and a number) to the command.
  Questions pending{"c"};
};

}  // namespace kst::hub
