#include "task/threads.h"

#include <system_error>
#include <thread>

namespace kst::task {

Status ThreadGroup::Spawn(std::move_only_function<void()> body) {
  {
    MutexLock l(&mu_);
    ++live_;
  }
  auto done = [this] {
    MutexLock l(&mu_);
    if (--live_ == 0) ended_.SignalAll();
  };
  try {
    std::thread([body = std::move(body), done]() mutable {
      body();
      // What the body holds (a stream, a connection) goes before the count
      // drops, so a waiter never sees it half torn down.
      body = nullptr;
      done();
    }).detach();
    return {};
  } catch (const std::system_error& e) {
    done();
    return Fail(e.what());
  }
}

int64_t ThreadGroup::Live() const {
  MutexLock l(&mu_);
  return live_;
}

void ThreadGroup::Wait() {
  MutexLock l(&mu_);
  while (live_ > 0) ended_.Wait(&mu_);
}

}  // namespace kst::task
