#include "mac/platform/headless/json_fields.h"

namespace kst::mac::headless {

std::optional<platform::Rect> RectOf(const js::Value& v) {
  if (!v.IsObject()) return std::nullopt;
  const js::Object& o = v.AsObject();
  auto x = FiniteNumber(o.Get("x")), y = FiniteNumber(o.Get("y")),
       w = FiniteNumber(o.Get("w")), h = FiniteNumber(o.Get("h"));
  if (!x || !y || !w || !h) return std::nullopt;
  return platform::Rect{*x, *y, *w, *h};
}

}  // namespace kst::mac::headless
