// Where work runs: the main queue (the main thread, which owns every
// window and most of the app's state), serial queues of the app's own, and
// background threads. Every function here may be called from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace kst::mac::platform {

using Task = std::function<void()>;

// Runs `task` later on the main queue. Tasks posted from one thread run in
// the order they were posted, one at a time.
void OnMain(Task task);
// Runs `task` on the main queue once `delay` has passed.
void OnMainAfter(std::chrono::milliseconds delay, Task task);
// Runs `task` on a background thread, beside any other background work.
void InBackground(Task task);

// Serves the main queue on the calling thread, which must be the process's
// main thread, and never returns: the process ends through Exit
// (system.h).
[[noreturn]] void ServeMainQueue();

// A queue of the app's own: its tasks run one at a time, in the order they
// were added, off the main thread. Destroying it waits for the tasks
// already added. Not copyable.
class SerialQueue {
 public:
  // `label` names the queue in debuggers and crash reports.
  explicit SerialQueue(std::string label);
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  void Async(Task task);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kst::mac::platform
