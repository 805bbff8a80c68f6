// The functions `kst __bridge` hands its caller by number, so that a
// target's screen mapping can travel out as {"$fn": n} and be called back.
// One registry exists while a bridge server runs, and none otherwise.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "integrations/lib/geometry.h"
#include "task/mutex.h"

namespace kst::integrations {

// Maps a box in a device's own coordinates back to screen points.
using ScreenMap = std::function<lib::Rect(const lib::Box&)>;

// An ordered list of functions; a function's number is its position,
// counted from 0. It only grows. Thread-safe (one lock of its own, held
// only to read or append).
class FuncRegistry {
 public:
  FuncRegistry() = default;
  FuncRegistry(const FuncRegistry&) = delete;
  FuncRegistry& operator=(const FuncRegistry&) = delete;

  // Appends `f` and returns its number. The same function added twice
  // gets two numbers, both valid.
  long long Add(ScreenMap f);
  // The function numbered `n`; none outside 0 to size - 1.
  std::optional<ScreenMap> Get(long long n) const;

 private:
  mutable task::Mutex mu_;
  std::vector<ScreenMap> functions_ GUARDED_BY(mu_);
};

// The registry of the bridge server running in this process, or null.
std::shared_ptr<FuncRegistry> CurrentFuncRegistry();
// Makes `registry` the process's (null: none). Thread-safe.
void InstallFuncRegistry(std::shared_ptr<FuncRegistry> registry);

}  // namespace kst::integrations
