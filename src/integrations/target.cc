/*
 * Turns a target into a JS object and back. Writing picks one branch, by failure first and then by
 * surface and hover, so a member that is set but not listed in its branch is dropped; reading
 * makes one pass over Fields() whatever the surface. The screen mapping is a function, so it
 * travels as a number that the current registry hands out on writing and resolves on reading.
 */
#include "integrations/target.h"

namespace kst::integrations {

js::Value Target::ToValue() const {
  js::Object o = js::NewObject("surface", surface);
  auto put = [&](std::string_view key, const auto& value) {
    o.Set(key, bridge::Encode(value));
  };
  if (!failed.empty()) {
    put("point", point);
    o.Set("front", js::null);
    put("failed", failed);
  } else if (surface == "android" && hover) {
    put("serial", serial);
    put("point", point);
    put("node", node);
    put("front", front);
    put("density", density);
    put("insetTop", inset_top);
  } else if (surface == "android") {
    put("serial", serial);
    put("avd", avd);
    put("size", size);
    put("point", point);
    put("mapped", mapped);
    put("node", node);
    put("front", front);
    put("density", density);
    put("insetTop", inset_top);
    if (!node) put("activity", activity);
  } else if (surface == "ios-simulator" && hover) {
    put("point", point);
    put("node", node);
    put("device", device);
    put("front", front);
  } else if (surface == "ios-simulator") {
    put("point", point);
    put("screenPoint", screen_point);
    put("node", node);
    put("windowRect", window_rect);
    put("device", device);
    put("booted", booted);
    put("apps", apps);
    put("front", front);
  } else {
    put("point", point);
    put("windowRect", window_rect);
    put("front", front);
  }
  if (to_screen && !plain) {
    if (std::shared_ptr<FuncRegistry> registry = CurrentFuncRegistry()) {
      o.Set("toScreen", js::NewObject("$fn", registry->Add(to_screen)));
    }
  }
  return o;
}

std::string Target::FromValue(const js::Value& v, Target& out) {
  std::string err = bridge::DecodeFields(v, out, {}, true);
  const js::Value& fn = bridge::Member(v, "toScreen");
  if (!fn.IsObject()) return err;
  // A `$fn` that fails to decode or is negative leaves `to_screen` alone, and `err` still tells
  // only of the plain fields.
  long long n = -1;
  if (!bridge::Decode(js::Get(fn, "$fn"), n).empty() || n < 0) return err;
  if (std::shared_ptr<FuncRegistry> registry = CurrentFuncRegistry()) {
    if (std::optional<ScreenMap> f = registry->Get(n)) out.to_screen = *f;
  }
  return err;
}

}  // namespace kst::integrations
