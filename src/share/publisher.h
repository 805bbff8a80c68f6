// The share server's requests that the hub makes in the background (the
// claims and uploads of hosted pick links), run by a few workers in the
// order they were asked for. A share server that stalls then holds those
// few threads, not one for each request, and what waits for a worker is
// bounded, so that a flood of picks while it stalls is refused at once
// rather than kept.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "js/value.h"
#include "task/future.h"
#include "task/mutex.h"
#include "task/places.h"
#include "task/thread_annotations.h"
#include "task/threads.h"

namespace kst::share {

class Publisher {
 public:
  // Requests under way at once, each on a thread of the publisher's own,
  // as many as a publish uploads assets at once.
  static constexpr int kWorkers = 4;
  // Jobs that may wait for a worker: a person copies picks far more
  // slowly than a share server answers.
  static constexpr size_t kMaxWaiting = 64;
  // What the jobs waiting may hold together (documents, screenshots); one
  // job alone may wait whatever it holds.
  static constexpr size_t kMaxWaitingBytes = size_t{128} << 20;

  // One request, or a few in a row; its result settles the job's future.
  using Job = std::move_only_function<Result<js::Value>()>;

  Publisher() = default;
  // Stops, then waits for the workers: a request under way ends within
  // its own time limit.
  ~Publisher();
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  // Runs `job` on a worker once the jobs asked for before it have
  // started, and returns the future its result (or the failure that
  // escapes it, as an error) settles. `bytes`: what the job holds while it
  // waits. Fails, and drops `job` unrun, past kMaxWaiting jobs or
  // kMaxWaitingBytes waiting, once stopped, or when no worker can be
  // started. Any thread; never waits.
  Result<task::Future> Run(Job job, size_t bytes) EXCLUDES(mu_);

  // From now on every job is refused with `why`, and those still waiting
  // are settled with it unrun. Jobs under way go on to their end.
  void Stop(const std::string& why) EXCLUDES(mu_);

  // Workers running now.
  int Workers() const EXCLUDES(mu_);

 private:
  struct Waiting {
    Job job;
    task::Future f;
    size_t bytes = 0;
  };

  // A worker: takes the waiting jobs in order until none is left.
  void Work() EXCLUDES(mu_);

  mutable task::Mutex mu_;
  std::deque<Waiting> waiting_ GUARDED_BY(mu_);
  size_t waiting_bytes_ GUARDED_BY(mu_) = 0;
  // A place for each worker running; taken and given with the jobs
  // waiting, so that a job that waits always has a worker to reach it.
  task::Places workers_ GUARDED_BY(mu_){kWorkers};
  std::optional<std::string> stopped_ GUARDED_BY(mu_);
  task::ThreadGroup threads_;
};

}  // namespace kst::share
