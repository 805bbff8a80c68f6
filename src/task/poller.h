// Waits for descriptors to become readable with one thread for all of
// them, so that a connection waiting for its next request holds no thread
// of its own.
#pragma once

#include <functional>
#include <memory>

#include "base/error.h"

namespace kst::task {

class Poller {
 public:
  using Ready = std::move_only_function<void()>;

  // The system's: epoll on Linux, poll(2) elsewhere. Fails when the
  // system refuses the descriptors or the thread it needs.
  static Result<std::unique_ptr<Poller>> Make();
  // poll(2), on any system: what other systems run, testable everywhere.
  static Result<std::unique_ptr<Poller>> MakePlain();

  // Stops the thread; what is still watched is dropped uncalled.
  virtual ~Poller() = default;

  // Calls `ready` once, on the poller's thread, when `fd` can be read
  // without blocking: bytes, the end of input, or an error wait. The watch
  // ends with that call: read the descriptor until it would block, then
  // watch it again. `ready` must be quick (it hands the reading on) and
  // must not call Watch. REQUIRES: `fd` stays open and is not watched
  // already until `ready` has been called or the poller has ended. Fails
  // when the system refuses (then `ready` is dropped uncalled).
  virtual Status Watch(int fd, Ready ready) = 0;

  // How many descriptors are watched at this moment.
  virtual size_t Watched() const = 0;
};

}  // namespace kst::task
