// What the pick code sees of voice narration: the narration in progress
// that narrated picks join, and the finished narrations that the recent
// list and the clipboard text read (hub lock).
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "hub/picks_state.h"

namespace kst::hub {

// The narration being recorded: the picks made during it, in arrival
// order.
struct NarrationRun {
  std::vector<PickRef> picks;
};

// A finished narration.
struct NarrationDone {
  std::string id;
  // The text as delivered, with its "[element #N]" chips.
  std::string text;
  std::vector<PickRef> picks;
  double created_at = 0;
};

// The finished narrations the hub keeps.
inline constexpr size_t kMaxNarrationsDone = 50;

// Hub state of narration (hub lock).
struct NarrationState {
  // At most one narration runs; null when none.
  std::shared_ptr<NarrationRun> run;
  // The last kMaxNarrationsDone finished narrations, oldest first.
  std::deque<NarrationDone> done;
};

}  // namespace kst::hub
