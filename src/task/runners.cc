#include "task/runners.h"

#include <utility>

namespace kst::task {

thread_local Runners* Runners::runner_of_ = nullptr;

Runners::Runners(Pool& pool, Timers& timers, Report report, int bound)
    : pool_(pool), timers_(timers), report_(std::move(report)), places_(bound) {
  Result<std::unique_ptr<Poller>> made = Poller::Make();
  if (made) {
    poller_ = std::move(*made);
  } else {
    poller_error_ = std::move(made.error());
  }
}

void Runners::Post(Lane lane, Job job) {
  int start = 0;
  {
    MutexLock l(&mu_);
    lanes_.Push(lane, std::move(job));
    start = WantsRunner();
  }
  Start(start);
}

Status Runners::When(int fd, Poller::Event event, Job job) {
  if (!poller_) return std::unexpected(poller_error_);
  {
    MutexLock l(&mu_);
    if (stopping_) return Fail("the runtime is ending");
  }
  if (Status watched = poller_->Watch(fd, event, std::move(job)); !watched) {
    return watched;
  }
  int start = 0;
  {
    MutexLock l(&mu_);
    start = WantsRunner();
  }
  Start(start);
  return {};
}

void Runners::Leave() {
  if (runner_of_ != this) return;
  runner_of_ = nullptr;
  int start = 0;
  {
    MutexLock l(&mu_);
    places_.Give();
    start = WantsRunner();
  }
  Start(start);
}

void Runners::Stop() {
  {
    MutexLock l(&mu_);
    stopping_ = true;
  }
  // The runner waiting there wakes, and leaves.
  if (poller_) poller_->Stop();
}

int Runners::Running() const {
  MutexLock l(&mu_);
  return places_.Taken();
}

int Runners::MostRunning() const {
  MutexLock l(&mu_);
  return places_.Most();
}

bool Runners::Watching() const {
  return poller_ != nullptr && !stopping_ && poller_->Watched() > 0;
}

bool Runners::PollerForgotten() const {
  return Watching() && !waiter_ && places_.Taken() == 0;
}

int Runners::WantsRunner() {
  if (lanes_.Empty() && !PollerForgotten()) return 0;
  return MorePlaces(1);
}

int Runners::MorePlaces(size_t wanted) { return places_.TakeUpTo(wanted); }

void Runners::Queue(std::vector<Poller::Ready>& woken) {
  for (Poller::Ready& ready : woken)
    lanes_.Push(Lane::kInput, std::move(ready));
  woken.clear();
}

void Runners::Start(int n) {
  for (int i = 0; i < n; ++i) {
    Status started = pool_.Submit([this] { Main(); });
    if (started) continue;
    report_(started.error().message());
    {
      MutexLock l(&mu_);
      places_.Give();
    }
    // With no runner left, what waits would wait for ever: tried again in
    // a moment.
    timers_.Arm(Timers::After(std::chrono::milliseconds(100)), [this] {
      int again = 0;
      {
        MutexLock l(&mu_);
        again = WantsRunner();
      }
      Start(again);
    });
  }
}

void Runners::Main() {
  runner_of_ = this;
  std::vector<Poller::Ready> woken;
  int start = 0;
  mu_.Lock();
  for (;;) {
    if (runner_of_ != this) {
      // Its place went to another while its last job waited (Leave): it
      // takes one again only where one is free.
      if (lanes_.Empty() || MorePlaces(1) == 0) break;
      runner_of_ = this;
    }
    if (!lanes_.Empty()) {
      if (lanes_.InputsTurn() && !waiter_ && Watching()) {
        // Nobody waits in the poller: what is ready there takes its
        // turn with the rest.
        mu_.Unlock();
        poller_->Wait(std::chrono::milliseconds(0), woken);
        mu_.Lock();
        Queue(woken);
        // Another runner may have taken what there was meanwhile.
        if (lanes_.Empty()) continue;
      }
      Job job = lanes_.Pop();
      // The rest of what is queued, what the poller handed this runner
      // included, runs beside it where places are free.
      start += MorePlaces(lanes_.Size());
      mu_.Unlock();
      Start(std::exchange(start, 0));
      job();
      // What it holds goes before the next is taken.
      job = nullptr;
      mu_.Lock();
      continue;
    }
    if (waiter_ || !Watching()) {
      places_.Give();
      runner_of_ = nullptr;
      break;
    }
    // Nothing to run: it waits in the poller, holding no place, and runs
    // what it is woken for itself.
    waiter_ = true;
    places_.Give();
    runner_of_ = nullptr;
    bool placed = false;
    while (!stopping_) {
      mu_.Unlock();
      poller_->Wait(std::chrono::milliseconds(-1), woken);
      mu_.Lock();
      Queue(woken);
      // With every place taken, their runners take what it queued, and
      // it waits on.
      if (!lanes_.Empty() && MorePlaces(1) == 1) {
        placed = true;
        break;
      }
    }
    waiter_ = false;
    if (!placed) {
      // The end: work still queued has runners of its own.
      start = MorePlaces(lanes_.Size());
      break;
    }
    // Places for the rest of what it queued are taken as it takes the
    // first.
    runner_of_ = this;
  }
  mu_.Unlock();
  Start(start);
}

}  // namespace kst::task
