/*
 * Runs jobs on worker threads that come and go with the work. Run queues a job and starts a worker
 * if a place is free; a worker takes jobs from the front until none is left, then gives its place
 * back. mu_ guards the queue, its byte count, the places and the reason for stopping, and is
 * released before a job runs or a future is settled.
 */
#include "share/publisher.h"

#include <exception>
#include <utility>
#include <vector>

#include "base/limits.h"
#include "task/failure.h"

namespace kst::share {

Publisher::~Publisher() {
  // Stopping first empties the queue, so the wait is only for jobs under way.
  Stop("the hub is closing");
  threads_.Wait();
}

Result<task::Future> Publisher::Run(Job job, size_t bytes) {
  task::Future f;
  {
    task::MutexLock lock(&mu_);
    if (stopped_) return Fail(*stopped_);
    if (waiting_.size() >= kMaxWaiting) {
      return Failf("{} uploads wait for the share server already", kMaxWaiting);
    }
    if (!waiting_.empty() && waiting_bytes_ + bytes > kMaxWaitingBytes) {
      return Failf("the uploads waiting for the share server hold {} already",
                   BoundText(kMaxWaitingBytes));
    }
    waiting_.push_back({std::move(job), f, bytes});
    waiting_bytes_ += bytes;
    if (!workers_.TryTake()) return f;
  }
  if (Status started = threads_.Spawn([this] { Work(); }); !started) {
    // Without a worker, what waits would wait for ever: the jobs no
    // running worker will reach are given the reason.
    std::vector<Waiting> orphans;
    {
      task::MutexLock lock(&mu_);
      workers_.Give();
      if (workers_.Taken() == 0) {
        for (Waiting& w : waiting_) orphans.push_back(std::move(w));
        waiting_.clear();
        waiting_bytes_ = 0;
      }
    }
    for (Waiting& w : orphans) w.f.Settle(std::unexpected(started.error()));
    if (!orphans.empty()) return std::unexpected(std::move(started.error()));
  }
  return f;
}

void Publisher::Stop(const std::string& why) {
  std::deque<Waiting> dropped;
  {
    task::MutexLock lock(&mu_);
    stopped_ = why;
    dropped.swap(waiting_);
    waiting_bytes_ = 0;
  }
  for (Waiting& w : dropped) w.f.Settle(Fail(why));
}

int Publisher::Workers() const {
  task::MutexLock lock(&mu_);
  return workers_.Taken();
}

void Publisher::Work() {
  for (;;) {
    Waiting w;
    {
      task::MutexLock lock(&mu_);
      if (waiting_.empty()) {
        // Given back under the same lock that saw the queue empty: otherwise a Run in between
        // could find no place free and leave its job without a worker.
        workers_.Give();
        return;
      }
      w = std::move(waiting_.front());
      waiting_.pop_front();
      waiting_bytes_ -= w.bytes;
    }
    Result<js::Value> r;
    // An escaping exception would skip the Settle below and leave the job's waiter waiting.
    try {
      r = w.job();
    } catch (...) {
      r = Fail(task::FailureText(std::current_exception()));
    }
    // The job's captures go before its waiter hears of it.
    w.job = nullptr;
    w.f.Settle(std::move(r));
  }
}

}  // namespace kst::share
