// Errors are values. An Error carries the text a user or a peer sees, an
// optional typed detail (such as the machine code of base/coded.h) and the
// error it wraps, so that a reader far away can find the first detail of a
// given kind along the chain.
#pragma once

#include <fmt/format.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace kst {

// Base of the typed payloads an Error may carry. Packages derive their own
// (a system error number, a closed WebSocket...) and look them up with
// Error::Find<T>(); an error a peer must tell apart carries Coded
// (base/coded.h).
struct ErrorDetail {
  virtual ~ErrorDetail() = default;
};

// The detail of an error that stands for a failed allocation: what was
// asked for did not fit in the memory at hand.
struct OutOfMemory : ErrorDetail {};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, std::shared_ptr<const ErrorDetail> detail)
      : message_(std::move(message)), detail_(std::move(detail)) {}

  // An error whose text is "<context>: <cause's text>" and whose chain
  // continues with `cause`.
  static Error Wrap(std::string_view context, Error cause) {
    Error e(fmt::format("{}: {}", context, cause.message_));
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
  }
  // Same text as `cause`, with `detail` in front of it in the chain.
  static Error WithDetail(std::shared_ptr<const ErrorDetail> detail,
                          Error cause) {
    Error e(cause.message_, std::move(detail));
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
  }

  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }
  const ErrorDetail* detail() const { return detail_.get(); }

  // The first detail of type D along the chain, this error first; nullptr
  // when there is none.
  template <class D>
  const D* Find() const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (auto* d = dynamic_cast<const D*>(e->detail())) return d;
    }
    return nullptr;
  }

 private:
  std::string message_;
  std::shared_ptr<const ErrorDetail> detail_;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;

// The error side of a Result, for `return Fail("...")`.
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
template <class... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(
      Error(fmt::format(f, std::forward<Args>(args)...)));
}
inline std::unexpected<Error> Fail(Error e) {
  return std::unexpected<Error>(std::move(e));
}

// For functions that succeed with nothing to return.
using Status = std::expected<void, Error>;

}  // namespace kst
