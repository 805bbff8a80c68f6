// The chords the picker acts on, under the picker's lock: the event tap
// reads them on its own thread, the hub link replaces them on the main
// queue when the settings arrive. The defaults until then.
#pragma once

#include "mac/app/picking/hotkeys.h"

namespace kst::mac {

class PickerChords {
 public:
  // Each takes the picker's lock for itself. Any thread.
  static Hotkeys Get();
  static void Set(const Hotkeys& chords);
};

}  // namespace kst::mac
