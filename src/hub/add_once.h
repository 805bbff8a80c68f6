// Lists of distinct values in what the hub tells (the tabs and apps picked
// today, the apps of a narration).
#pragma once

#include "js/value.h"

namespace kst::hub {

// Appends `v` to `list` unless an equal value is already in it. Linear:
// for the short lists of a reply.
inline void AddOnce(js::Array& list, const js::Value& v) {
  for (const js::Value& seen : list) {
    if (seen == v) return;
  }
  list.push_back(v);
}

}  // namespace kst::hub
