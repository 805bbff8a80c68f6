// The runners' places: how many threads may run posted work at a time.
//
// The rule, which every path of the runners keeps:
//   - A thread runs posted work only while it holds a place, and at most
//     `bound` places are held at a time.
//   - A runner whose work waits for something other than the hub lock or
//     its own quick work (a task's blocking call, a Run waiting for its
//     task) gives its place up first, so that what is queued behind it
//     still runs.
//   - A thread that gave its place up takes one again only where one is
//     free, never past the bound; otherwise it leaves the work to the
//     runners that hold places.
//   - A thread that waits in the poller for descriptors holds no place.
// Not thread-safe: its owner guards it with the lock that guards the work
// queued (task/runners.h), so that work queued and places taken are seen
// together.
#pragma once

namespace kst::task {

class RunnerPlaces {
 public:
  explicit RunnerPlaces(int bound) : bound_(bound) {}
  RunnerPlaces(const RunnerPlaces&) = delete;
  RunnerPlaces& operator=(const RunnerPlaces&) = delete;

  // Takes a place when one is free and says whether it did.
  bool TryTake() {
    if (taken_ >= bound_) return false;
    ++taken_;
    return true;
  }
  // Gives a place taken back. REQUIRES: one was taken.
  void Give() { --taken_; }

  int taken() const { return taken_; }
  int free() const { return bound_ - taken_; }
  int bound() const { return bound_; }

 private:
  const int bound_;
  int taken_ = 0;
};

}  // namespace kst::task
