// What the picker needs of a narration run (one hold-to-talk recording):
// counting the clicks sent as narrated picks until the hub has answered
// them, and keeping the picks made over the setup window for its page.
// Main queue only.
#pragma once

#include "js/value.h"

namespace kst::mac {

class NarrationRun {
 public:
  virtual ~NarrationRun() = default;
  // One more narrated pick is on its way to the hub.
  virtual void RaiseInflight() = 0;
  // The hub answered one narrated pick; `ok` when it took it.
  virtual void PickEnded(bool ok) = 0;
  // A pick made over the setup window during the run, at `at` (ms since
  // the epoch).
  virtual void Mark(const js::Object& pick, double at) = 0;
};

}  // namespace kst::mac
