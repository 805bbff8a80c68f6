// Hub work that waits for a peer (a browser, a linked hub) without holding
// a thread while it waits.
//
// A function that returns Co<T> is a coroutine. Inside it,
// `co_await rt.Await(future)` ends the present task when the future is not
// settled yet: the hub lock and the thread are free until it is, and the
// rest of the function then runs as a task of its own (hub lock held),
// on whatever thread the runtime gives it. `co_await` of another Co runs
// that one to its end, waits included, and gives its result. Across a
// co_await other tasks may have changed anything: read hub state afresh.
//
// Rules that keep a coroutine sound:
//   - It takes its parameters by value (a Hub& or Runtime& aside, which
//     outlive every task): a reference would outlive what it names once
//     the caller has gone on.
//   - No lambda is a coroutine: its captures live in the lambda, not in the
//     coroutine.
//   - A Co is lazy: nothing runs until it is awaited, or started with
//     Runtime::Start, or waited for with Runtime::Wait.
//
// A failure (exception) inside a coroutine goes on to whoever awaits it,
// as it would through a plain call.
//
// A coroutine that waits for a future nothing can settle any more (its
// last handle dropped, or the runtime ending) is destroyed where it waits:
// its locals' destructors run, and whoever started it is told Abandoned.
#pragma once

#include <coroutine>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace kst::task {

class Runtime;

template <class T>
class Co;

// What the owner of a coroutine destroyed while it waited is told.
struct Abandoned : std::runtime_error {
  Abandoned()
      : std::runtime_error("abandoned: what it waited for can no longer come") {
  }
};

namespace internal {

// How the runtime takes a started coroutine's frame over (co_owner.h).
struct CoAccess;

// What every promise of a Co holds: who waits for it, and what became of
// its body.
struct CoPromiseBase {
  // The coroutine that awaits this one; resumed when this one ends.
  std::coroutine_handle<> parent;
  // The outermost coroutine of the chain this one runs in, whose frame
  // owns the others' (each awaited Co lives in its parent's frame):
  // destroying it destroys the whole chain. Set as the chain starts.
  std::coroutine_handle<> root;
  // Set when nothing awaits this one (Runtime::Start): called at its end,
  // and owns the frame from then on.
  std::move_only_function<void()> on_end;
  std::exception_ptr failure;

  std::suspend_always initial_suspend() noexcept { return {}; }
  void unhandled_exception() noexcept { failure = std::current_exception(); }

  // At the end: the parent goes on, or the owner is told.
  std::coroutine_handle<> End() noexcept {
    if (parent) return parent;
    if (on_end) {
      // The callback may free the frame: it is not touched again.
      auto end = std::move(on_end);
      end();
    }
    return std::noop_coroutine();
  }
};

template <class T>
struct CoPromise : CoPromiseBase {
  std::optional<T> value;
  template <class U>
  void return_value(U&& v) {
    value.emplace(std::forward<U>(v));
  }
  T Take() {
    if (failure) std::rethrow_exception(failure);
    return std::move(*value);
  }
};

template <>
struct CoPromise<void> : CoPromiseBase {
  void return_void() {}
  void Take() {
    if (failure) std::rethrow_exception(failure);
  }
};

}  // namespace internal

// A coroutine's handle, owning its frame. Movable, not copyable.
template <class T>
class [[nodiscard]] Co {
 public:
  struct promise_type : internal::CoPromise<T> {
    Co get_return_object() {
      return Co(std::coroutine_handle<promise_type>::from_promise(*this));
    }
    struct Final {
      bool await_ready() noexcept { return false; }
      std::coroutine_handle<> await_suspend(
          std::coroutine_handle<promise_type> h) noexcept {
        return h.promise().End();
      }
      void await_resume() noexcept {}
    };
    Final final_suspend() noexcept { return {}; }
  };
  using Handle = std::coroutine_handle<promise_type>;

  Co(Co&& other) noexcept : h_(std::exchange(other.h_, {})) {}
  Co& operator=(Co&& other) noexcept {
    Co taken(std::move(other));
    std::swap(h_, taken.h_);
    return *this;
  }
  Co(const Co&) = delete;
  Co& operator=(const Co&) = delete;
  ~Co() {
    if (h_) h_.destroy();
  }

  // Awaited by another coroutine: runs this one, then goes on with that
  // one, without a task between.
  bool await_ready() const noexcept { return false; }
  template <class P>
  std::coroutine_handle<> await_suspend(std::coroutine_handle<P> p) noexcept {
    static_assert(std::is_base_of_v<internal::CoPromiseBase, P>,
                  "only a task::Co awaits a task::Co");
    h_.promise().parent = p;
    h_.promise().root = p.promise().root;
    return h_;
  }
  T await_resume() { return h_.promise().Take(); }

 private:
  friend class Runtime;
  friend struct internal::CoAccess;
  explicit Co(Handle h) : h_(h) {}

  // The result of a coroutine that has ended; its failure is thrown.
  T Take() { return h_.promise().Take(); }

  Handle h_;
};

}  // namespace kst::task
