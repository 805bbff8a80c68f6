// The guards around every call into a surface or an enricher, so that a
// slow or broken one costs only its own answer.
//
// A call "fails abnormally" when it throws instead of returning: a fault
// in its own code, a call of an operation it does not have (an empty
// std::function), a value of a type it did not expect.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include "base/error.h"
#include "task/failure.h"
#include "task/mutex.h"

namespace kst::integrations {

// `op`'s value, or `fallback` when it fails abnormally. Logs nothing.
template <class T, class F>
T Safe(T fallback, F&& op) {
  try {
    return std::forward<F>(op)();
  } catch (...) {
    return fallback;
  }
}

// `op`'s own value and error, or an error whose text is what it threw.
template <class T>
Result<T> Caught(const std::function<Result<T>()>& op) {
  try {
    return op();
  } catch (...) {
    return Fail(task::FailureText(std::current_exception()));
  }
}

// Runs `op` on a thread of its own and waits for its value at most
// `budget`: its own value and error; an error with the text of what it
// threw; or, when the budget runs out first, "<label> timed out after
// <budget>ms". A worker that ran out of time runs on to its end and its
// value is dropped, so everything `op` uses must be its own (captured by
// value) or live as long as the program. Blocks up to `budget`.
template <class T>
Result<T> Within(std::chrono::milliseconds budget, std::string_view label,
                 std::function<Result<T>()> op) {
  // The worker hands its value over without waiting for the caller, who
  // may be gone.
  struct Slot {
    task::Mutex mu;
    task::CondVar settled;
    std::optional<Result<T>> value GUARDED_BY(mu);
  };
  auto slot = std::make_shared<Slot>();
  try {
    std::thread([slot, op = std::move(op)] {
      Result<T> r = Caught(op);
      {
        task::MutexLock lock(&slot->mu);
        slot->value.emplace(std::move(r));
      }
      slot->settled.SignalAll();
    }).detach();
  } catch (const std::system_error& e) {
    return Failf("{}: {}", label, e.what());
  }
  const auto deadline = std::chrono::steady_clock::now() + budget;
  task::MutexLock lock(&slot->mu);
  while (!slot->value && slot->settled.WaitUntil(&slot->mu, deadline)) {
  }
  if (!slot->value) {
    return Failf("{} timed out after {}ms", label, budget.count());
  }
  return std::move(*slot->value);
}

}  // namespace kst::integrations
