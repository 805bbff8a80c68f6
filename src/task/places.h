// At most `bound` of something at a time: runners running posted work
// (task/runners.h), commands a link keeps waiting for their answers
// (uplink), agent processes being read (hub/sessions), requests to the
// share server under way (share/publisher.h). A place is taken before the
// thing starts and given back once it has ended; a place is never taken
// past the bound, and a place given back that was never taken stops the
// process, as a count gone wrong would bound nothing from then on.
//
// Thread-safe: any thread may take and give places, and the one that
// gives one back need not be the one that took it. Where what the count
// stands for must be seen together with other state (work queued, jobs
// waiting), its owner takes and gives under the lock of that state.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>

#include "base/fatal.h"

namespace kst::task {

class Places {
 public:
  // REQUIRES: bound >= 0.
  explicit Places(int bound) : bound_(bound) {}
  Places(const Places&) = delete;
  Places& operator=(const Places&) = delete;

  // Takes a place when one is free; says whether it did.
  bool TryTake() {
    int n = taken_.load();
    do {
      if (n >= bound_) return false;
    } while (!taken_.compare_exchange_weak(n, n + 1));
    NoteMost(n + 1);
    return true;
  }

  // Takes up to `wanted` places, as many as are free; returns how many.
  int TakeUpTo(size_t wanted) {
    int n = taken_.load();
    int took = 0;
    do {
      took = static_cast<int>(
          std::min(wanted, static_cast<size_t>(std::max(bound_ - n, 0))));
      if (took == 0) return 0;
    } while (!taken_.compare_exchange_weak(n, n + took));
    NoteMost(n + took);
    return took;
  }

  // Gives a place taken back.
  void Give() {
    if (taken_.fetch_sub(1) <= 0) {
      Fatal("kst: a place given back that was never taken");
    }
  }

  int Taken() const { return taken_.load(); }
  int Free() const { return bound_ - taken_.load(); }
  int Bound() const { return bound_; }
  // The most ever taken at once.
  int Most() const { return most_.load(); }

 private:
  void NoteMost(int n) {
    int most = most_.load();
    while (n > most && !most_.compare_exchange_weak(most, n)) {
    }
  }

  const int bound_;
  std::atomic<int> taken_{0};
  std::atomic<int> most_{0};
};

}  // namespace kst::task
