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
  // nobody reads it before `done` fires.
  state_->result = std::move(result);
  state_->done.Fire();
  return true;
}

}  // namespace kst::task
