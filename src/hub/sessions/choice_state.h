// Questions to the user about which session gets a pick or a narration,
// waiting for their answers (hub state, hub lock).
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "hub/conn.h"
#include "task/future.h"
#include "task/runtime.h"

namespace kst::hub {

// One question that waits for its answer.
struct Choice {
  task::Future f;     // settled with the chosen session id, "" for none
  task::Timer timer;  // the time-out
  ConnRef conn;       // the desktop connection that was asked
};

struct ChoiceState {
  // The number of the last question of this hub process; ids are "ch" and
  // the number.
  int64_t counter = 0;
  // Choice id to the question.
  std::map<std::string, Choice, std::less<>> pending;
};

}  // namespace kst::hub
