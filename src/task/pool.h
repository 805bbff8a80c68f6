// Threads kept for work that comes and goes: a job goes to a thread of the
// pool that has nothing to do when there is one, and to a new thread
// otherwise. A thread that stays without a job for the idle limit ends, so
// an idle process holds no more threads than are really waiting on
// something.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <vector>

#include "base/error.h"
#include "task/mutex.h"
#include "task/thread_annotations.h"
#include "task/threads.h"

namespace kst::task {

class Pool {
 public:
  // How long a thread of the pool waits for a job before it ends.
  static constexpr std::chrono::seconds kIdleLimit{20};

  explicit Pool(std::chrono::nanoseconds idle_limit = kIdleLimit);
  // Stop, then Wait.
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Runs `job` on a thread of the pool and returns at once. Fails with the
  // system's reason when a thread was needed and the system refused it;
  // `job` is then dropped without running. Any thread; never blocks on
  // other jobs.
  Status Submit(std::move_only_function<void()> job) EXCLUDES(mu_);

  // From now on a thread ends as soon as its job has: idle threads end at
  // once. Jobs still come in and run (each on a thread of its own).
  void Stop() EXCLUDES(mu_);

  // Blocks until every thread of the pool has ended. REQUIRES: Stop was
  // called, and not on a thread of this pool.
  void Wait() { threads_.Wait(); }

  // Threads that wait for a job at this moment.
  size_t Idle() const EXCLUDES(mu_);
  // Threads of the pool, busy or idle.
  int64_t Threads() const { return threads_.Live(); }

 private:
  // A thread waiting for a job: Submit hands the job over in `job`.
  struct Slot {
    CondVar wake;
    std::move_only_function<void()> job;
    bool stop = false;
  };

  // The body of each thread: runs `job`, then waits for the next.
  void ThreadMain(std::move_only_function<void()> job) EXCLUDES(mu_);

  const std::chrono::nanoseconds idle_limit_;
  mutable Mutex mu_;
  // The threads waiting for a job, the one that waited least last: it
  // takes the next job, so the others run out their idle limit and end.
  std::vector<Slot*> idle_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  ThreadGroup threads_;
};

}  // namespace kst::task
