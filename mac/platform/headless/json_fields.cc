#include "mac/platform/headless/json_fields.h"

#include <cmath>

namespace kst::mac::headless {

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

std::optional<platform::Rect> RectOf(const js::Value& v) {
  if (!v.IsObject()) return std::nullopt;
  const js::Object& o = v.AsObject();
  auto x = FiniteNumber(o.Get("x")), y = FiniteNumber(o.Get("y")),
       w = FiniteNumber(o.Get("w")), h = FiniteNumber(o.Get("h"));
  if (!x || !y || !w || !h) return std::nullopt;
  return platform::Rect{*x, *y, *w, *h};
}

}  // namespace kst::mac::headless
