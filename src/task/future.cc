#include "task/future.h"

#include <utility>

namespace kst::task {

Future::Future() : state_(std::make_shared<State>()) {}

bool Future::Settle(Result<js::Value> result) const {
  {
    MutexLock l(&state_->mu);
    if (state_->claimed) return false;
    state_->claimed = true;
  }
  // Only the one settle that claimed the future writes the result, and
  // nobody reads it before `done` fires or `stored` is set.
  state_->result = std::move(result);
  std::vector<std::move_only_function<void()>> then;
  {
    MutexLock l(&state_->mu);
    state_->stored = true;
    then.swap(state_->then);
  }
  state_->done.Fire();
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
