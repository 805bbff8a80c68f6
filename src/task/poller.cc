// What every poller shares: the watch table, the hand-out of what fired,
// and the wait with its back-off.
#include "task/poller.h"

#include <algorithm>
#include <thread>
#include <utility>

namespace kst::task {

Status Poller::Watch(int fd, Event event, Ready ready) {
  if (fd < 0) return Failf("poller: descriptor {} cannot be watched", fd);
  MutexLock l(&mu_);
  if (Stopped()) return Fail("poller: ended");
  if (static_cast<size_t>(fd) >= watched_.size()) watched_.resize(fd + 1);
  Watching& w = watched_[fd];
  Ready& slot = event == kReadable ? w.read : w.write;
  if (slot) {
    return Failf("poller: descriptor {} is watched for {} already", fd,
                 event == kReadable ? "reading" : "writing");
  }
  const bool added = w.events() == 0;
  slot = std::move(ready);
  if (Status armed = Arm(fd, w.events()); !armed) {
    slot = nullptr;
    return armed;
  }
  if (added) watched_count_.store(++watched_fds_);
  return {};
}

void Poller::Wait(std::chrono::milliseconds timeout, std::vector<Ready>& due) {
  using std::chrono::steady_clock;
  // One at a time: the plain poller's wake-up is drained by whoever
  // waits, and two waits would take each other's.
  if (waiting_.exchange(true)) return;
  const bool forever = timeout.count() < 0;
  const auto deadline =
      steady_clock::now() + (forever ? timeout.zero() : timeout);
  const size_t had = due.size();
  Fired fired[128];
  while (!Stopped()) {
    int left_ms = -1;
    if (!forever) {
      left_ms = static_cast<int>(std::max<int64_t>(
          0, std::chrono::ceil<std::chrono::milliseconds>(deadline -
                                                          steady_clock::now())
                 .count()));
    }
    Result<size_t> n = WaitSystem(fired, left_ms);
    ++wakeups_;
    if (!n) {
      // Nothing a moment later makes it better by spinning (more
      // descriptors than the process may poll, no memory): it waits, and
      // the calls already there go out meanwhile.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } else {
      HandOut(std::span(fired, *n), due);
    }
    if (due.size() > had) break;
    if (!forever && steady_clock::now() >= deadline) break;
    // Woken for nothing of its own (a new watch, a report of a
    // descriptor taken since): it waits again.
  }
  waiting_.store(false);
}

void Poller::HandOut(std::span<const Fired> fired, std::vector<Ready>& due) {
  MutexLock l(&mu_);
  for (const Fired& f : fired) {
    // A report of a descriptor whose calls went out already: passed
    // over. One closed and numbered anew since, now watched under that
    // number, takes it, then reads or writes nothing and watches again.
    if (f.fd < 0 || static_cast<size_t>(f.fd) >= watched_.size()) continue;
    Watching& w = watched_[f.fd];
    if (w.events() == 0) continue;
    if ((f.events & kReadable) != 0 && w.read) {
      due.push_back(std::exchange(w.read, nullptr));
    }
    if ((f.events & kWritable) != 0 && w.write) {
      due.push_back(std::exchange(w.write, nullptr));
    }
    // The report spent the system's watch of the descriptor: what is
    // still watched is armed again. When the system refuses, the call is
    // handed out, to find the descriptor not ready and watch it again.
    if (w.events() != 0 && !Arm(f.fd, w.events())) {
      if (w.read) due.push_back(std::exchange(w.read, nullptr));
      if (w.write) due.push_back(std::exchange(w.write, nullptr));
    }
    if (w.events() == 0) --watched_fds_;
  }
  watched_count_.store(watched_fds_);
}

void Poller::Stop() {
  std::vector<Watching> dropped;
  {
    MutexLock l(&mu_);
    stopped_.store(true);
    dropped.swap(watched_);
    watched_fds_ = 0;
    watched_count_.store(0);
  }
  WakeSystem();
  // What the calls hold goes here, outside the lock.
  dropped.clear();
}

std::vector<Poller::Armed> Poller::Snapshot() const {
  MutexLock l(&mu_);
  std::vector<Armed> armed;
  armed.reserve(watched_fds_);
  for (size_t fd = 0; fd < watched_.size(); ++fd) {
    const unsigned events = watched_[fd].events();
    if (events != 0) armed.push_back({static_cast<int>(fd), events});
  }
  return armed;
}

}  // namespace kst::task
