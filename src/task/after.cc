#include "task/after.h"

#include <memory>
#include <thread>
#include <utility>

#include "task/one_shot.h"
#include "task/runtime.h"

namespace kst::task {

After RuntimeAfter(Runtime& rt) {
  return [&rt](std::chrono::milliseconds delay, std::function<void()> fire) {
    const Timer timer = rt.After(delay, [fire = std::move(fire)] { fire(); });
    return std::function<bool()>([timer] { return timer.Stop(); });
  };
}

After ThreadAfter() {
  return [](std::chrono::milliseconds delay, std::function<void()> fire) {
    // Fired by the stop; the timer's thread runs `fire` only when it is
    // the one to fire it once the delay has passed.
    auto stopped = std::make_shared<OneShot>();
    const auto at = std::chrono::steady_clock::now() + delay;
    std::thread([stopped, at, fire = std::move(fire)] {
      if (stopped->WaitUntil(at) || !stopped->Fire()) return;
      fire();
    }).detach();
    return std::function<bool()>([stopped] { return stopped->Fire(); });
  };
}

void WaitOut(const After& after, std::chrono::milliseconds delay) {
  // Fires the signal when the timer fires, and also when the timer lets
  // go of it unfired: timers that end (a runtime's, at its end) must not
  // leave the caller waiting for ever.
  struct Release {
    explicit Release(std::shared_ptr<OneShot> s) : signal(std::move(s)) {}
    ~Release() { signal->Fire(); }
    std::shared_ptr<OneShot> signal;
  };
  auto done = std::make_shared<OneShot>();
  {
    auto release = std::make_shared<Release>(done);
    (void)after(delay, [release] { release->signal->Fire(); });
  }
  done->Wait();
}

}  // namespace kst::task
