// The runners: threads of the runtime's pool that run posted work (tasks,
// coroutines going on, the reading and writing of connections), at most
// `bound` at a time (kRunners, base/limits.h). Work waits in two lanes
// taken in turn (task/lanes.h).
//
// The rule of their places (task/places.h), which every path keeps:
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
//
// The runners also wait for descriptors themselves: a runner with nothing
// to do waits in the poller (task/poller.h), holding no place, and runs
// what it is woken for at once, with no other thread to wake in between.
// While every runner is busy, each looks at the poller, without waiting,
// whenever the input lane's turn comes, which is every turn while input
// alone is queued. So whenever descriptors are watched, a runner waits in
// the poller or a runner holding a place will come back to look.
//
// Locks: the runners' own lock guards the lanes, the places and who waits
// in the poller; it is never held while work runs or a thread waits. It
// may be taken with the hub lock held, never the reverse.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/limits.h"
#include "task/lanes.h"
#include "task/mutex.h"
#include "task/places.h"
#include "task/poller.h"
#include "task/pool.h"
#include "task/thread_annotations.h"
#include "task/timers.h"

namespace kst::task {

class Runners {
 public:
  using Job = Lanes::Job;
  // Told of a failure (a thread the system refused), without any lock.
  using Report = std::function<void(const std::string& text)>;

  // Runners on threads of `pool`; `timers` tries a refused thread again.
  // Both must outlive this.
  Runners(Pool& pool, Timers& timers, Report report, int bound = kRunners);
  // REQUIRES: Stop was called and the pool's threads have ended.
  ~Runners() = default;
  Runners(const Runners&) = delete;
  Runners& operator=(const Runners&) = delete;

  // Queues `job` in `lane` and starts a runner for it when a place is
  // free. `job` may wait for the hub lock and for its own quick work; it
  // waits for anything else only in ways that give its place up (Leave).
  // Any thread.
  void Post(Lane lane, Job job) EXCLUDES(mu_);

  // Queues `job` in the input lane once `fd` is ready for `event`, holding
  // no thread meanwhile (see Poller::Watch: one-shot, and `fd` stays open
  // until `job` has run or the runners have stopped). Fails when the
  // system refuses or the runners have stopped (`job` is then dropped).
  Status When(int fd, Poller::Event event, Job job) EXCLUDES(mu_);

  // The calling thread's work waits now for something other than the hub
  // lock: its place goes to another runner if work is queued (or nobody
  // would look at the poller). Nothing on a thread that holds no place.
  void Leave() EXCLUDES(mu_);

  // Whether the calling thread is a runner of these that holds a place.
  bool HoldsPlace() const { return runner_of_ == this; }

  // The end: what waits for a descriptor is dropped uncalled, and the
  // runner waiting in the poller leaves it. Posted work still runs.
  void Stop() EXCLUDES(mu_);

  // Threads that hold a place now, and the most that ever did at once.
  int Running() const EXCLUDES(mu_);
  int MostRunning() const EXCLUDES(mu_);

 private:
  // The body of a runner, started holding a place: work, lanes in turn,
  // waiting in the poller in between, until there is none of either.
  void Main() EXCLUDES(mu_);
  // Starts `n` runners on the pool, their places taken already. A thread
  // the pool refuses gives its place back, and is tried again a moment
  // later.
  void Start(int n) EXCLUDES(mu_);
  // Takes a place for a runner to start when work is queued, or nobody
  // would look at the poller; returns how many to start (0 or 1).
  int WantsRunner() REQUIRES(mu_);
  // Whether descriptors are watched, for runners to wait for.
  bool Watching() const REQUIRES(mu_);
  // Whether nobody would look at the poller though it watches something.
  bool PollerForgotten() const REQUIRES(mu_);
  // Takes up to `wanted` free places; returns how many it took.
  int MorePlaces(size_t wanted) REQUIRES(mu_);
  // Queues in the input lane what the poller handed out.
  void Queue(std::vector<Poller::Ready>& woken) REQUIRES(mu_);

  Pool& pool_;
  Timers& timers_;
  const Report report_;
  // Null when the system gave none (poller_error_ says why): descriptors
  // are then not watched. Set once, before any runner starts.
  std::unique_ptr<Poller> poller_;
  Error poller_error_;

  mutable Mutex mu_;
  Lanes lanes_ GUARDED_BY(mu_);
  // Taken and given under mu_, so that work queued and places taken are
  // seen together.
  Places places_ GUARDED_BY(mu_);
  // A runner waits in the poller.
  bool waiter_ GUARDED_BY(mu_) = false;
  bool stopping_ GUARDED_BY(mu_) = false;

  // The runners whose thread this is, if any, while it holds a place.
  static thread_local Runners* runner_of_;
};

}  // namespace kst::task
