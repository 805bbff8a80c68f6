// The remote machines the user has added for ssh links, and the
// candidates that detection found (hub state, hub lock).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hub/conn.h"
#include "hub/hub_lock.h"
#include "machines/detect.h"
#include "machines/progress.h"
#include "task/future.h"
#include "task/mutex.h"
#include "task/thread_annotations.h"

namespace kst::hub {

class SshProcess;

// Cuts a link loop's back-off wait short. Holds at most one pending
// wake-up: a second one before the first is taken is dropped. Any thread.
class Wake {
 public:
  void Send() {
    task::MutexLock l(&mu_);
    pending_ = true;
    cv_.SignalAll();
  }
  // Forgets a pending wake-up.
  void Drop() {
    task::MutexLock l(&mu_);
    pending_ = false;
  }
  // Waits until a wake-up comes (taking it; true) or `d` has passed
  // (false). Blocks: never under the hub lock.
  bool WaitFor(std::chrono::milliseconds d) {
    const auto deadline = std::chrono::steady_clock::now() + d;
    task::MutexLock l(&mu_);
    while (!pending_ && cv_.WaitUntil(&mu_, deadline)) {
    }
    const bool woken = pending_;
    pending_ = false;
    return woken;
  }

 private:
  task::Mutex mu_;
  task::CondVar cv_;
  bool pending_ GUARDED_BY(mu_) = false;
};

// One machine, whether or not its link is up.
struct Machine {
  // As the user would type it after ssh; unique.
  std::string host GUARDED_BY(hub_state);
  // "", "connecting", "installing", "hooking", "tailscale_check",
  // "connected", "reconnecting" or "error".
  std::string state GUARDED_BY(hub_state);
  machines::Failure fail GUARDED_BY(hub_state);  // while state is "error"
  std::string url GUARDED_BY(hub_state);  // while state is "tailscale_check"
  // The connection over the current ssh process, and that process; none
  // between attempts.
  ConnRef conn GUARDED_BY(hub_state);
  std::shared_ptr<SshProcess> proc GUARDED_BY(hub_state);
  bool running GUARDED_BY(hub_state) = false;  // a link loop runs for it
  // Its loop ends at its next check.
  bool removed GUARDED_BY(hub_state) = false;
  // Not hub state: set once when the record is made, the pointer is read
  // by the loop while it waits with the lock given up.
  const std::shared_ptr<Wake> wake = std::make_shared<Wake>();
  // A link to it said hello since the hub started: no version check and
  // no install from then on.
  bool up_to_date GUARDED_BY(hub_state) = false;
  // The peer key of its last linked connection: "d:<device>" or
  // "l:<host>".
  std::string key GUARDED_BY(hub_state);
};

struct MachineState {
  // In the order they were added.
  std::vector<std::shared_ptr<Machine>> list;
  // The candidates of the last detection; none before the first ended.
  std::optional<std::vector<machines::Found>> found;
  // Milliseconds: when that detection ended; 0 before.
  double found_at = 0;
  bool detecting = false;
  // The hub is ending: every loop leaves at its next check.
  bool closing = false;
  // A change of the list is being made and written; settled when it is
  // done, for the next change, which waits its turn.
  std::optional<task::Future> list_busy;
};

}  // namespace kst::hub
