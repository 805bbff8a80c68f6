// Questions to the user about which session gets a pick or a narration,
// waiting for their answers (hub state, hub lock).
#pragma once

#include "hub/questions.h"

namespace kst::hub {

struct ChoiceState {
  // Choice id ("ch" and a number) to the question put to a desktop
  // connection; its answer is the chosen session id, "" for none.
  Questions pending{"ch"};
};

}  // namespace kst::hub
