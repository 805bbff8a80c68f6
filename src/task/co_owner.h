// How the runtime owns a coroutine it started (Runtime::Start): the frame
// is handed to the coroutine itself, which frees it at its end after
// telling its owner; destroyed before (while it waits), it tells its owner
// Abandoned. For the runtime's own use.
#pragma once

#include <coroutine>
#include <exception>
#include <expected>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>

#include "task/co.h"
#include "task/failure.h"

namespace kst::task::internal {

// What a started coroutine's owner is told at its end: its result, or the
// failure that escaped it.
template <class T>
using Done = std::type_identity_t<
    std::move_only_function<void(std::expected<T, std::exception_ptr>)>>;

// Where a failure of the owner's own callback goes.
using ReportFn = std::function<void(const std::string& text)>;

struct CoAccess {
  template <class T>
  static typename Co<T>::Handle Release(Co<T>& co) {
    return std::exchange(co.h_, {});
  }
  // The result of the ended coroutine `co`, or the failure that escaped
  // it.
  template <class T>
  static std::expected<T, std::exception_ptr> TakeEnded(Co<T>& co) {
    try {
      if constexpr (std::is_void_v<T>) {
        co.Take();
        return {};
      } else {
        return co.Take();
      }
    } catch (...) {
      return std::unexpected(std::current_exception());
    }
  }
  template <class T>
  static Co<T> Own(typename Co<T>::Handle h) {
    return Co<T>(h);
  }
};

// Who is told of a started coroutine's end: at its end, or with Abandoned
// when it is destroyed before (its frame then destroys this).
template <class T>
class Owner {
 public:
  Owner(ReportFn report, Done<T> done)
      : report_(std::move(report)), done_(std::move(done)) {}
  Owner(Owner&& other) noexcept
      : report_(std::move(other.report_)),
        done_(std::exchange(other.done_, nullptr)) {}
  Owner& operator=(Owner&&) = delete;
  ~Owner() {
    if (done_) Tell(std::unexpected(std::make_exception_ptr(Abandoned())));
  }
  void Tell(std::expected<T, std::exception_ptr> r) {
    Done<T> done = std::exchange(done_, nullptr);
    try {
      done(std::move(r));
    } catch (...) {
      report_(FailureText(std::current_exception()));
    }
  }

 private:
  ReportFn report_;
  Done<T> done_;
};

// Takes `co` over: `done` is told at its end, which frees its frame.
// Returns its handle, to be resumed.
template <class T>
std::coroutine_handle<> Adopt(Co<T> co, Done<T> done, ReportFn report) {
  typename Co<T>::Handle h = CoAccess::Release(co);
  h.promise().root = h;
  h.promise().on_end =
      [h, owner = Owner<T>(std::move(report), std::move(done))]() mutable {
        Co<T> ended = CoAccess::Own<T>(h);  // frees the frame at the end
        owner.Tell(CoAccess::TakeEnded(ended));
      };
  return h;
}

}  // namespace kst::task::internal
