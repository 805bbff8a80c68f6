#include "mac/platform/json_numbers.h"

#include <cmath>

namespace kst::mac::platform {

std::optional<double> FiniteNumber(const js::Value& v) {
  if (!v.IsNumber() || !std::isfinite(v.AsNumber())) return std::nullopt;
  return v.AsNumber();
}

std::optional<int64_t> Integer(const js::Value& v) {
  auto n = FiniteNumber(v);
  if (!n || *n != std::trunc(*n) || std::fabs(*n) > 9007199254740992.0) {
    return std::nullopt;
  }
  return static_cast<int64_t>(*n);
}

}  // namespace kst::mac::platform
