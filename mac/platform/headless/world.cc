#include "mac/platform/headless/world.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>

#include "base/file.h"
#include "js/json.h"
#include "mac/platform/system.h"

namespace kst::mac::headless {
namespace {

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
  auto x = FiniteNumber(o.Get("x")), y = FiniteNumber(o.Get("y")), w = FiniteNumber(o.Get("w")),
       h = FiniteNumber(o.Get("h"));
  if (!x || !y || !w || !h) return std::nullopt;
  return platform::Rect{*x, *y, *w, *h};
}

platform::WindowEntry WindowOf(const js::Object& o) {
  platform::WindowEntry w;
  w.number = Integer(o.Get("number"));
  if (auto pid = Integer(o.Get("pid"));
      pid && *pid >= INT32_MIN && *pid <= INT32_MAX) {
    w.pid = static_cast<pid_t>(*pid);
  }
  w.layer = Integer(o.Get("layer"));
  w.alpha = FiniteNumber(o.Get("alpha"));
  w.bounds = RectOf(o.Get("bounds"));
  if (o.Get("owner").IsString()) w.owner = o.Get("owner").AsString();
  return w;
}

std::mutex world_mu;
std::shared_ptr<const World> world;  // guarded by world_mu

}  // namespace

Result<World> ParseWorld(std::string_view json) {
  auto parsed = js::ParseObject(json);
  if (!parsed) return Fail(parsed.error());
  const js::Object& o = *parsed;
  static const std::set<std::string, std::less<>> kKeys = {
      "now",       "self",          "loginShell",  "screens", "windows",
      "processes", "accessibility", "permissions", "audio",   "events"};
  for (const std::string& key : o.Keys()) {
    if (!kKeys.contains(key)) return Failf("unknown key \"{}\"", key);
  }
  World w;
  if (o.Has("now")) {
    w.now = FiniteNumber(o.Get("now"));
    if (!w.now) return Fail("now: not a number");
  }
  if (o.Has("self")) {
    auto pid = Integer(o.Get("self").AsObject().Get("pid"));
    if (!pid || *pid <= 0 || *pid > INT32_MAX) {
      return Fail("self: no process id");
    }
    w.pid = static_cast<pid_t>(*pid);
  }
  if (o.Has("loginShell")) {
    if (!o.Get("loginShell").IsString()) return Fail("loginShell: not a string");
    w.login_shell = o.Get("loginShell").AsString();
  }
  if (o.Has("screens")) {
    if (!o.Get("screens").IsArray()) return Fail("screens: not a list");
    w.screens.clear();
    const js::Array& screens = o.Get("screens").AsArray();
    for (size_t i = 0; i < screens.size(); ++i) {
      auto frame = RectOf(screens[i]);
      if (!frame) return Failf("screens[{}]: needs the numbers x, y, w and h", i);
      w.screens.push_back(*frame);
    }
  }
  if (o.Has("windows")) {
    if (!o.Get("windows").IsArray()) return Fail("windows: not a list");
    for (const js::Value& entry : o.Get("windows").AsArray()) {
      // The window server's list holds dictionaries only.
      if (entry.IsObject()) w.windows.push_back(WindowOf(entry.AsObject()));
    }
  }
  w.processes = o.Get("processes");
  w.accessibility = o.Get("accessibility");
  w.permissions = o.Get("permissions");
  w.audio = o.Get("audio");
  if (o.Has("events")) {
    if (!o.Get("events").IsArray()) return Fail("events: not a list");
    const js::Array& events = o.Get("events").AsArray();
    for (size_t i = 0; i < events.size(); ++i) {
      const js::Object& e = events[i].AsObject();
      if (!e || !e.Get("type").IsString()) {
        return Failf("events[{}]: an object with a \"type\" is needed", i);
      }
      const js::Value& at = e.Get("at");
      if (!at.IsUndefined() && (!FiniteNumber(at) || at.AsNumber() < 0)) {
        return Failf("events[{}]: \"at\" is not a time after the start", i);
      }
      w.events.push_back(e);
    }
  }
  return w;
}

std::shared_ptr<const World> CurrentWorld() {
  std::lock_guard lock(world_mu);
  if (!world) {
    const char* path = std::getenv("KESTRINE_WORLD");
    if (path == nullptr || *path == '\0') {
      world = std::make_shared<const World>();
    } else {
      auto text = ReadFile(path);
      if (!text) {
        std::fprintf(stderr, "Kestrine: world %s\n",
                     text.error().message().c_str());
        platform::Exit(1);
      }
      Result<World> loaded = ParseWorld(*text);
      if (!loaded) {
        std::fprintf(stderr, "Kestrine: world %s: %s\n", path,
                     loaded.error().message().c_str());
        platform::Exit(1);
      }
      world = std::make_shared<const World>(std::move(*loaded));
    }
  }
  return world;
}

void SetWorld(World w) {
  std::lock_guard lock(world_mu);
  world = std::make_shared<const World>(std::move(w));
}

}  // namespace kst::mac::headless
