// The saved shares list in memory (hub state, hub lock).
#pragma once

#include <optional>

#include "hub/runtime.h"
#include "js/value.h"

namespace kst::hub {

struct SavesState {
  // The list, newest first, once loaded or changed; none until then.
  std::optional<js::Array> list;
  // A write of saves.json is armed (a timer after each change).
  bool write_pending = false;
  Timer write_timer;
};

}  // namespace kst::hub
