#include "mac/platform/dispatch.h"

#include <pthread.h>

#include <deque>
#include <map>
#include <thread>

#include "mac/platform/headless/driver.h"
#include "mac/platform/headless/headless.h"
#include "task/mutex.h"
#include "task/thread_annotations.h"

namespace kst::mac::platform {
namespace {

using Steady = std::chrono::steady_clock;

// The main queue: tasks ready to run, and timers by the time they fall
// due (tasks of one time keep the order they were added in).
struct MainQueue {
  task::Mutex mu;
  task::CondVar wake;
  std::deque<Task> ready GUARDED_BY(mu);
  std::multimap<Steady::time_point, Task> timers GUARDED_BY(mu);

  // The next task to run, waiting at most until `until`; empty when none
  // came.
  Task Take(Steady::time_point until) {
    task::MutexLock lock(&mu);
    while (true) {
      const auto now = Steady::now();
      while (!timers.empty() && timers.begin()->first <= now) {
        ready.push_back(std::move(timers.begin()->second));
        timers.erase(timers.begin());
      }
      if (!ready.empty()) {
        Task task = std::move(ready.front());
        ready.pop_front();
        return task;
      }
      if (now >= until) return {};
      auto wait_until = until;
      if (!timers.empty() && timers.begin()->first < wait_until) {
        wait_until = timers.begin()->first;
      }
      wake.WaitUntil(&mu, wait_until);
    }
  }
};

MainQueue& TheMainQueue() {
  static auto* queue = new MainQueue;  // never destroyed: threads outlive exit
  return *queue;
}

}  // namespace

void OnMain(Task task) {
  MainQueue& q = TheMainQueue();
  {
    task::MutexLock lock(&q.mu);
    q.ready.push_back(std::move(task));
  }
  q.wake.SignalAll();
}

void OnMainAfter(std::chrono::milliseconds delay, Task task) {
  MainQueue& q = TheMainQueue();
  {
    task::MutexLock lock(&q.mu);
    q.timers.emplace(Steady::now() + delay, std::move(task));
  }
  q.wake.SignalAll();
}

void InBackground(Task task) { std::thread(std::move(task)).detach(); }

void ServeMainQueue() {
  // Here the user is the world's list of events.
  headless::Driver::Shared().Start();
  while (true) {
    if (Task task =
            TheMainQueue().Take(Steady::now() + std::chrono::hours(24))) {
      task();
    }
  }
}

struct SerialQueue::Impl {
  task::Mutex mu;
  task::CondVar wake;
  std::deque<Task> tasks GUARDED_BY(mu);
  bool stopping GUARDED_BY(mu) = false;
  std::thread worker;
};

SerialQueue::SerialQueue(std::string label) : impl_(std::make_unique<Impl>()) {
  Impl* impl = impl_.get();
  impl->worker = std::thread([impl, label = std::move(label)] {
    // Thread names hold 15 bytes.
    pthread_setname_np(pthread_self(), label.substr(0, 15).c_str());
    task::MutexLock lock(&impl->mu);
    while (true) {
      while (!impl->stopping && impl->tasks.empty()) {
        impl->wake.Wait(&impl->mu);
      }
      if (impl->tasks.empty()) return;  // stopping, with nothing left
      Task task = std::move(impl->tasks.front());
      impl->tasks.pop_front();
      task::MutexUnlock unlocked(&impl->mu);
      task();
    }
  });
}

SerialQueue::~SerialQueue() {
  {
    task::MutexLock lock(&impl_->mu);
    impl_->stopping = true;
  }
  impl_->wake.SignalAll();
  impl_->worker.join();
}

void SerialQueue::Async(Task task) {
  {
    task::MutexLock lock(&impl_->mu);
    impl_->tasks.push_back(std::move(task));
  }
  impl_->wake.SignalAll();
}

}  // namespace kst::mac::platform

namespace kst::mac::headless {

bool RunMainUntil(const std::function<bool()>& done,
                  std::chrono::milliseconds limit) {
  using platform::Steady;
  const auto deadline = Steady::now() + limit;
  while (!done()) {
    const auto now = Steady::now();
    if (now >= deadline) return false;
    // Wake now and then: `done` may come true on another thread.
    const auto until = std::min(deadline, now + std::chrono::milliseconds(5));
    if (platform::Task task = platform::TheMainQueue().Take(until)) task();
  }
  return true;
}

}  // namespace kst::mac::headless
