// Every running process, as one list shared by all callers and refreshed
// behind them, so that a pick never waits on ps once the program has
// listed the processes once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "integrations/lib/proc.h"
#include "task/mutex.h"
#include "task/threads.h"

namespace kst::integrations::lib {

// The processes of `ps -axww -o pid=,args=` output, in its order; lines of
// another shape are skipped.
std::vector<Proc> ParseProcessList(std::string_view ps_output);

// One ps run, 1 s at most; empty when ps fails.
std::vector<Proc> ReadProcessList();

// A list of processes kept for a while and refreshed, one refresh at a
// time, on a thread of its own. Thread-safe. Not copyable; the destructor
// waits for a refresh in flight (the program's own list is never
// destroyed, and its last refresh thread ends by itself).
class ProcessListCache {
 public:
  using Clock = std::chrono::steady_clock;

  // How long a list counts as fresh.
  static constexpr std::chrono::seconds kFresh{3};

  // `now` tells the time (tests move it by hand); `read` takes a list.
  explicit ProcessListCache(
      std::function<Clock::time_point()> now = Clock::now,
      std::function<std::vector<Proc>()> read = ReadProcessList);
  ~ProcessListCache();
  ProcessListCache(const ProcessListCache&) = delete;
  ProcessListCache& operator=(const ProcessListCache&) = delete;

  // The list. A list younger than kFresh comes back as it is. An older one
  // comes back at once too, with a refresh started unless one is in
  // flight; its result serves later calls. Only while no list was ever
  // taken does a call wait, for the one refresh that all such callers
  // share. A failed read stores an empty list like any other.
  std::vector<Proc> Get();

 private:
  void Refresh() EXCLUDES(mu_);

  const std::function<Clock::time_point()> now_;
  const std::function<std::vector<Proc>()> read_;

  task::Mutex mu_;
  task::CondVar refreshed_;
  std::optional<std::vector<Proc>> list_ GUARDED_BY(mu_);
  Clock::time_point taken_at_ GUARDED_BY(mu_);
  bool in_flight_ GUARDED_BY(mu_) = false;
  // The refresh threads, waited for by the destructor. Last, so that it
  // is destroyed, and so waits, first.
  task::ThreadGroup refreshes_;
};

// The program's one process list (a ProcessListCache over ps).
std::vector<Proc> ProcessList();

}  // namespace kst::integrations::lib
