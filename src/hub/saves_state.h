// The saved shares list in memory (hub state, hub lock).
#pragma once

#include <optional>

#include "js/value.h"
#include "task/runtime.h"

namespace kst::hub {

struct SavesState {
  // The list, newest first, once loaded or changed; none until then.
  std::optional<js::Array> list;
  // A write of saves.json is armed (a timer after each change).
  bool write_pending = false;
  task::Timer write_timer;
};

}  // namespace kst::hub
