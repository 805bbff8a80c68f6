/*
 * Stores a result once and runs the callbacks waiting for it, one mutex deciding whether a
 * callback is queued or run directly.
 */
#include "task/future.h"

#include <utility>

namespace kst::task {

Future::Future() : state_(std::make_shared<State>()) {}

bool Future::Settle(Result<js::Value> result) const {
  std::vector<std::move_only_function<void()>> then;
  {
    MutexLock l(&state_->mu);
    if (state_->stored) return false;
    state_->result = std::move(result);
    state_->stored = true;
    then.swap(state_->then);
  }
  state_->done.Fire();
  // Run in the order added, after the unlock, so that a callback may use this future again.
  for (auto& fn : then) fn();
  return true;
}

void Future::Then(std::move_only_function<void()> fn) const {
  {
    MutexLock l(&state_->mu);
    if (!state_->stored) {
      state_->then.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

}  // namespace kst::task
