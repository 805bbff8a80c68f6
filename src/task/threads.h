// Plain worker threads that the hub must be able to wait for: connection
// readers and outbox writers. (Tasks are the runtime's business.)
#pragma once

#include <cstdint>
#include <functional>

#include "base/error.h"
#include "task/mutex.h"
#include "task/thread_annotations.h"

namespace kst::task {

// Counts the threads it started; Wait returns once all have ended. Not
// copyable.
class ThreadGroup {
 public:
  ThreadGroup() = default;
  // Waits for every thread started here.
  ~ThreadGroup() { Wait(); }
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;

  // Runs `body` on a new detached thread. Fails with the system's reason
  // when it refuses a thread; `body` is then dropped without running.
  Status Spawn(std::move_only_function<void()> body);

  // Blocks until every thread started so far has ended.
  void Wait();

  // How many threads started here have not ended yet.
  int64_t Live() const;

 private:
  mutable Mutex mu_;
  CondVar ended_;
  int64_t live_ GUARDED_BY(mu_) = 0;
};

}  // namespace kst::task
