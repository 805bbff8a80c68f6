// The coroutines that wait for a future (Runtime::Await), holding no
// thread. An entry leaves when its future is settled (its coroutine goes
// on, as a task), when the future can no longer be settled because its
// last handle is gone (its frame is destroyed, as a task, so that its
// locals' destructors run under the hub lock), or at the runtime's end
// (its frame is destroyed then, also as a task).
//
// Shared with the callbacks the futures hold, which may outlive the
// runtime: made with Make, held by a shared pointer.
#pragma once

#include <coroutine>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>

#include "task/future.h"
#include "task/mutex.h"
#include "task/thread_annotations.h"

namespace kst::task {

class Runtime;

class Parked : public std::enable_shared_from_this<Parked> {
 public:
  static std::shared_ptr<Parked> Make(Runtime* rt);
  Parked(const Parked&) = delete;
  Parked& operator=(const Parked&) = delete;

  // Suspends `h`, of the chain whose outermost frame is `root`, until `f`
  // is settled: the future is then put back in `*slot` and `h` goes on as
  // a task. Meanwhile only the callback holds the future, weakly: once
  // nothing else holds it, `root` is destroyed as a task. `*slot` lives
  // in the frame, so it stays put while the coroutine waits.
  void Park(Future f, Future* slot, std::coroutine_handle<> h,
            std::coroutine_handle<> root) EXCLUDES(mu_);

  // At the runtime's end, once nothing runs: the root of one coroutine
  // that still waits, taken off; none when none is left, and from then on
  // the runtime is forgotten (a late settle or drop does nothing).
  std::optional<std::coroutine_handle<>> TakeAtEnd() EXCLUDES(mu_);

 private:
  class Wake;
  struct Entry {
    std::coroutine_handle<> resume;  // the coroutine that awaits
    std::coroutine_handle<> root;    // the frame that owns its chain
  };
  explicit Parked(Runtime* rt) : rt_(rt) {}

  Mutex mu_;
  // Null once the runtime has ended; then there are no entries either.
  Runtime* rt_ GUARDED_BY(mu_);
  uint64_t next_ GUARDED_BY(mu_) = 0;
  std::map<uint64_t, Entry> entries_ GUARDED_BY(mu_);
};

}  // namespace kst::task
