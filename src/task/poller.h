// Waits for descriptors to become readable or writable, for all of them at
// once, so that a connection waiting for its next request, or for room to
// write its answers, holds no thread of its own.
//
// The poller owns no thread: whoever has nothing better to do waits in it
// (the runtime's runners, task/runners.h) and runs what it hands out. Its
// watch table, the hand-out and the back-off are shared; each system's
// poller only arms descriptors and waits for them (epoll on Linux,
// poll(2) elsewhere, and poll(2) on any system as the reference the tests
// hold epoll to).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "base/error.h"
#include "task/mutex.h"
#include "task/thread_annotations.h"

namespace kst::task {

class Poller {
 public:
  using Ready = std::move_only_function<void()>;

  // What a watch waits for. Bits, so that a descriptor may wait for both.
  enum Event : unsigned {
    kReadable = 1,  // bytes, the end of input, or an error waiting
    kWritable = 2,  // room, or an error waiting
  };

  // The system's: epoll on Linux, poll(2) elsewhere. Fails when the
  // system refuses the descriptors it needs.
  static Result<std::unique_ptr<Poller>> Make();
  // poll(2), on any system: what other systems run, testable everywhere.
  static Result<std::unique_ptr<Poller>> MakePlain();

  // What is still watched is dropped uncalled. REQUIRES: nobody waits.
  virtual ~Poller() = default;
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  // Hands `ready` out once, through a Wait, when `fd` is ready for `event`
  // (one of the two). The watch ends there: read or write the descriptor
  // until it would block, then watch it again. A descriptor may be
  // watched for both events at once, each with a call of its own.
  // REQUIRES: `fd` stays open until `ready` has been handed out or
  // dropped. Fails when `fd` is watched for `event` already, after Stop,
  // or when the system refuses (`ready` is then dropped). Any thread.
  Status Watch(int fd, Event event, Ready ready) EXCLUDES(mu_);

  // Waits until some watched descriptor is ready, `timeout` has passed
  // (negative: no limit) or Stop is called, and appends the calls of
  // those that are ready to `due`, taken off the watch, uncalled: the
  // caller makes them. One thread waits at a time: a Wait made while
  // another waits returns at once with nothing. A system wait that fails
  // is tried again 10 ms later, never at once.
  void Wait(std::chrono::milliseconds timeout, std::vector<Ready>& due)
      EXCLUDES(mu_);

  // From now on every Wait returns at once with nothing, and every Watch
  // fails; the wait under way returns too. Drops what is watched, uncalled
  // (on this thread, outside the poller's lock).
  void Stop() EXCLUDES(mu_);

  // How many descriptors are watched at this moment.
  size_t Watched() const { return watched_count_.load(); }
  // How many times the system's wait has returned: each is a wake-up of
  // the thread that waits.
  uint64_t Wakeups() const { return wakeups_.load(); }

 protected:
  // What the system says of one descriptor: Event bits (an error or a
  // hang-up counts as both).
  struct Fired {
    int fd;
    unsigned events;
  };
  // A descriptor and the events it is watched for.
  struct Armed {
    int fd;
    unsigned events;
  };

  Poller() = default;

  // Has the system report `fd` once it is ready for any of `events` (not
  // 0), and then no more until armed again: each watch is one-shot.
  virtual Status Arm(int fd, unsigned events) REQUIRES(mu_) = 0;
  // Waits up to `timeout_ms` (-1: no limit) for the system's reports and
  // writes them to `fired`; returns how many (0 for a signal or the time
  // passing), or the system's failure.
  virtual Result<size_t> WaitSystem(std::span<Fired> fired, int timeout_ms) = 0;
  // Has the system's wait under way return at once; after Stop, every
  // later one too.
  virtual void WakeSystem() = 0;

  // What is watched now, for a system that is told afresh at each wait.
  std::vector<Armed> Snapshot() const EXCLUDES(mu_);
  bool Stopped() const { return stopped_.load(); }

  mutable Mutex mu_;

 private:
  struct Watching {
    Ready read;
    Ready write;
    unsigned events() const {
      return (read ? kReadable : 0u) | (write ? kWritable : 0u);
    }
  };

  // Moves the calls of what fired to `due` and arms again what is still
  // watched.
  void HandOut(std::span<const Fired> fired, std::vector<Ready>& due)
      EXCLUDES(mu_);

  // By descriptor: numbers are small and reused, and a watch made for
  // each request costs no allocation.
  std::vector<Watching> watched_ GUARDED_BY(mu_);
  // Descriptors with a call in watched_.
  size_t watched_fds_ GUARDED_BY(mu_) = 0;
  std::atomic<size_t> watched_count_ = 0;
  std::atomic<bool> waiting_ = false;
  std::atomic<bool> stopped_ = false;
  std::atomic<uint64_t> wakeups_ = 0;
};

}  // namespace kst::task
