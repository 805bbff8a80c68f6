// The saved shares list in memory (hub state, hub lock).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "hub/conn.h"
#include "js/value.h"
#include "task/runtime.h"

namespace kst::hub {

struct SavesState {
  // The list, newest first, once loaded or changed; none until then.
  std::optional<js::Array> list;
  // saves.json is behind the list: a change not written yet, or a write
  // that failed and waits to be tried again.
  bool write_pending = false;
  // How many changes the list has had: a write settled after a later
  // change leaves the list pending.
  uint64_t changes = 0;
  // The armed write, if any: 1 s after a change, or a retry after a
  // failed write, which the next change brings forward.
  task::Timer write_timer;
  bool write_armed = false;
  bool retry_armed = false;
  // The last write failed; said once in the log until one succeeds.
  bool write_failing = false;

  // Why `share_saved` links were refused since one was last kept: each
  // reason is said in the log once, not once per refused link.
  std::set<std::string, std::less<>> refusals_said;

  // A notice of changes is armed (250 ms after the change that started
  // it), with what it is to tell: the whole list, or the changed records'
  // ids in order, each with the connection that made the change (null
  // when none did, or more than one).
  bool notice_pending = false;
  bool whole_list = false;
  std::vector<std::pair<std::string, ConnRef>> changed;
};

}  // namespace kst::hub
