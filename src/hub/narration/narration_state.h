// Hub state of voice narration: the run being recorded that narrated picks
// join, the runs waiting for a retry, and the finished narrations that the
// recent list and the clipboard text read (hub lock).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hub/conn.h"
#include "hub/hub_lock.h"
#include "hub/picks/picks_state.h"
#include "js/value.h"
#include "task/runtime.h"

namespace kst::hub {

// One narration run, from narrate_start until it is delivered, kept,
// cancelled or abandoned.
struct NarrationRun {
  // "nr" and the run counter.
  std::string id GUARDED_BY(hub_state);
  // When narrate_start ran, milliseconds since the Unix epoch.
  double at GUARDED_BY(hub_state) = 0;
  // The picks made during the run, in arrival order.
  std::vector<PickRef> picks GUARDED_BY(hub_state);
  // The connection that started it.
  ConnRef conn GUARDED_BY(hub_state);
  // The frontmost app when it started ({bundleId, browser, owner}); a
  // null reference when the starter sent none.
  js::Object front GUARDED_BY(hub_state);
  // An onboarding practice: told to nobody, never kept.
  bool practice GUARDED_BY(hub_state) = false;
  // The user made it hands-free.
  bool locked GUARDED_BY(hub_state) = false;
  // Set while it is finished: the active tab to assign to the chosen
  // session, whether the session came from that tab's owner, and whether
  // it fell back to the clipboard.
  js::Value tab GUARDED_BY(hub_state);
  bool tab_owned GUARDED_BY(hub_state) = false;
  bool fallback GUARDED_BY(hub_state) = false;
};

using NarrationRunRef = std::shared_ptr<NarrationRun>;

// A finished narration.
struct NarrationDone {
  std::string id GUARDED_BY(hub_state);
  // The text as delivered, with its "[element #N]" chips.
  std::string text GUARDED_BY(hub_state);
  std::vector<PickRef> picks GUARDED_BY(hub_state);
  double created_at GUARDED_BY(hub_state) = 0;
};

// A run whose recording could not be transcribed, waiting an hour for a
// retry.
struct KeptNarration {
  NarrationRunRef run GUARDED_BY(hub_state);
  // When the recording started, milliseconds since the Unix epoch.
  double start GUARDED_BY(hub_state) = 0;
  // The kept recording; empty when it could not be written.
  std::string file GUARDED_BY(hub_state);
  std::string mime GUARDED_BY(hub_state);
  // Seconds of audio when the recording is a readable WAV, else 0.
  double duration GUARDED_BY(hub_state) = 0;
  // Stops the hour's end; null until it is started.
  std::function<void()> stop_timer GUARDED_BY(hub_state);
};

using KeptNarrationRef = std::shared_ptr<KeptNarration>;

// The finished narrations the hub keeps.
inline constexpr size_t kMaxNarrationsDone = 50;

// Hub state of narration (hub lock).
struct NarrationState {
  // At most one narration runs; null when none.
  NarrationRunRef run;
  // A run that narrate_stop has taken out but that still collects the
  // picks landing in its short pause; null otherwise.
  NarrationRunRef stopping;
  // The number of the last run (and of the last narration received).
  int64_t counter = 0;
  // Runs waiting for a retry, by run id.
  std::map<std::string, KeptNarrationRef, std::less<>> kept;
  // The last kMaxNarrationsDone finished narrations, oldest first.
  std::deque<NarrationDone> done;
};

}  // namespace kst::hub
