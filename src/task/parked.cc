#include "task/parked.h"

#include <utility>

#include "task/runtime.h"

namespace kst::task {

// The callback a parked coroutine's future holds: called by the settle,
// or dropped uncalled when nothing can settle the future any more.
class Parked::Wake {
 public:
  Wake(std::shared_ptr<Parked> parked, uint64_t id, Future* slot,
       std::weak_ptr<Future::State> state)
      : parked_(std::move(parked)),
        id_(id),
        slot_(slot),
        state_(std::move(state)) {}
  Wake(Wake&& other) noexcept
      : parked_(std::move(other.parked_)),
        id_(other.id_),
        slot_(other.slot_),
        state_(std::move(other.state_)) {}
  Wake& operator=(Wake&&) = delete;

  // Dropped uncalled: the future went unsettled, and nothing can settle
  // it any more.
  ~Wake() {
    if (!parked_) return;
    MutexLock l(&parked_->mu_);
    auto it = parked_->entries_.find(id_);
    if (it == parked_->entries_.end()) return;
    const std::coroutine_handle<> root = it->second.root;
    parked_->entries_.erase(it);
    // As a task, never here: what its locals hold may be hub state, and
    // their destructors may drop futures of their own, whose callbacks
    // take this lock.
    parked_->rt_->Later([root] { root.destroy(); });
  }

  void operator()() {
    const std::shared_ptr<Parked> parked = std::move(parked_);
    MutexLock l(&parked->mu_);
    auto it = parked->entries_.find(id_);
    // Destroyed already, at the runtime's end.
    if (it == parked->entries_.end()) return;
    const std::coroutine_handle<> resume = it->second.resume;
    parked->entries_.erase(it);
    // Called by the settle, whose handle keeps the future.
    *slot_ = Future(state_.lock());
    parked->rt_->Later([resume] { resume.resume(); });
  }

 private:
  std::shared_ptr<Parked> parked_;
  uint64_t id_;
  Future* slot_;
  std::weak_ptr<Future::State> state_;
};

std::shared_ptr<Parked> Parked::Make(Runtime* rt) {
  return std::shared_ptr<Parked>(new Parked(rt));
}

void Parked::Park(Future f, Future* slot, std::coroutine_handle<> h,
                  std::coroutine_handle<> root) {
  uint64_t id = 0;
  {
    MutexLock l(&mu_);
    id = next_++;
    entries_.emplace(id, Entry{h, root});
  }
  std::weak_ptr<Future::State> state = f.state_;
  // `f` goes at the end of this call: the callback alone holds it, weakly.
  f.Then(Wake(shared_from_this(), id, slot, std::move(state)));
}

std::optional<std::coroutine_handle<>> Parked::TakeAtEnd() {
  MutexLock l(&mu_);
  if (entries_.empty()) {
    rt_ = nullptr;
    return std::nullopt;
  }
  auto first = entries_.begin();
  const std::coroutine_handle<> root = first->second.root;
  entries_.erase(first);
  return root;
}

}  // namespace kst::task
