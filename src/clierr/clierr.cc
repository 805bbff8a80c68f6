/*
 * Marks an error's kind by its detail's type, which the predicates test with dynamic_cast,
 * ignoring the message.
 */
#include "clierr/clierr.h"

#include <memory>

namespace kst::clierr {

Error Plain(std::string msg) {
  // One immutable instance serves every call: only its type matters.
  static const auto detail = std::make_shared<const PlainDetail>();
  return Error(std::move(msg), detail);
}

bool IsPlain(const Error& err) {
  return dynamic_cast<const PlainDetail*>(err.detail()) != nullptr;
}

Error Failed() {
  static const auto detail = std::make_shared<const FailedDetail>();
  return Error("", detail);
}

bool IsFailed(const Error& err) {
  // A null detail casts to null, giving false.
  return dynamic_cast<const FailedDetail*>(err.detail()) != nullptr;
}

}  // namespace kst::clierr
