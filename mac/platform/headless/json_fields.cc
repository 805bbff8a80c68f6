/*
 * Turns loosely typed JSON values into a rectangle or a modifier bit mask; input of the wrong type
 * gives nullopt or no bits rather than an error.
 */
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

uint64_t ModifierFlagsOf(const js::Value& names) {
  uint64_t flags = 0;
  if (!names.IsArray()) return flags;
  for (const js::Value& name : names.AsArray()) {
    if (!name.IsString()) continue;
    const std::string& n = name.AsString();
    // Each name owns one bit, so order and repeats don't matter: shift with command gives 0x20000
    // | 0x100000 = 0x120000.
    flags |= n == "shift"     ? 0x20000
             : n == "control" ? 0x40000
             : n == "option"  ? 0x80000
             : n == "command" ? 0x100000
                              : 0;
  }
  return flags;
}

}  // namespace kst::mac::headless
