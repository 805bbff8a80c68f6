/*
 * Turns a JSON text into the world the headless platform answers from, and holds the current one
 * for the process. Parsing starts from a World full of defaults, overwrites what the text names
 * and stops at the first wrong member. The result is published as a shared pointer to a const
 * World behind a mutex: readers copy the pointer and then read without the lock, and a change
 * swaps in a whole new world instead of editing the old one.
 */
#include "mac/platform/headless/world.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "base/ascii.h"
#include "base/file.h"
#include "js/json.h"
#include "mac/platform/headless/json_fields.h"
#include "mac/platform/system.h"
#include "task/mutex.h"
#include "task/thread_annotations.h"

namespace kst::mac::headless {
namespace {

// "#rrggbb".
std::optional<Rgb> ColourOf(const js::Value& v) {
  // Checks type, length and the leading '#' first, so that the digit pairs at 1, 3 and 5 can be
  // indexed without further bounds checks. "#ff8000" gives 255, 128, 0.
  if (!v.IsString()) return std::nullopt;
  const std::string& text = v.AsString();
  if (text.size() != 7 || text[0] != '#') return std::nullopt;
  // Reads two digits as one byte; -1 can mark a bad digit because a valid pair lies in 0 to 255.
  // "80" gives 8 * 16 + 0 = 128.
  auto hex = [&](size_t i) -> int {
    int value = 0;
    for (size_t k = i; k < i + 2; ++k) {
      const int digit = HexDigitValue(text[k]);
      if (digit < 0) return -1;
      value = value * 16 + digit;
    }
    return value;
  };
  const int r = hex(1), g = hex(3), b = hex(5);
  if (r < 0 || g < 0 || b < 0) return std::nullopt;
  return Rgb{static_cast<uint8_t>(r), static_cast<uint8_t>(g),
             static_cast<uint8_t>(b)};
}

std::optional<std::string> StringOf(const js::Value& v) {
  if (!v.IsString()) return std::nullopt;
  return v.AsString();
}

// Lenient where the rest of the parser is strict: a member that is absent or of the wrong type
// leaves its field empty instead of failing, so a test can describe incomplete window entries.
platform::WindowEntry WindowOf(const js::Object& o) {
  platform::WindowEntry w;
  w.number = Integer(o.Get("number"));
  // A number outside the 32-bit range leaves the pid empty; a bare cast could turn it into the id
  // of some other process.
  if (auto pid = Integer(o.Get("pid"));
      pid && *pid >= INT32_MIN && *pid <= INT32_MAX) {
    w.pid = static_cast<pid_t>(*pid);
  }
  w.layer = Integer(o.Get("layer"));
  w.alpha = FiniteNumber(o.Get("alpha"));
  w.bounds = RectOf(o.Get("bounds"));
  if (o.Get("owner").IsString()) w.owner = o.Get("owner").AsString();
  if (o.Get("name").IsString()) w.name = o.Get("name").AsString();
  return w;
}

// Guards the pointer, not the World behind it, which is const once published. Null means that no
// world has been loaded or set yet.
task::Mutex world_mu;
std::shared_ptr<const World> world GUARDED_BY(world_mu);

}  // namespace

Result<World> ParseWorld(std::string_view json) {
  auto parsed = js::ParseObject(json);
  if (!parsed) return Fail(parsed.error());
  const js::Object& o = *parsed;
  static const std::set<std::string, std::less<>> kKeys = {
      "now",       "self",        "loginShell",    "screens",     "windows",
      "processes", "capture",     "accessibility", "permissions", "audio",
      "events",    "speech",      "pointer",       "dark",        "liveEvents",
      "webEngine", "commandLines"};
  // Refusing unknown keys makes a misspelt one such as "screen" an error; it would otherwise
  // silently leave the default display in place.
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
    // Zero, negative and over-large ids are refused here, before the narrowing cast below.
    if (!pid || *pid <= 0 || *pid > INT32_MAX) {
      return Fail("self: no process id");
    }
    w.pid = static_cast<pid_t>(*pid);
  }
  if (o.Has("pointer")) {
    auto x = FiniteNumber(js::Get(o.Get("pointer"), "x"));
    auto y = FiniteNumber(js::Get(o.Get("pointer"), "y"));
    if (!x || !y) return Fail("pointer: needs the numbers x and y");
    w.pointer = platform::Point{*x, *y};
  }
  if (o.Has("dark")) {
    if (!o.Get("dark").IsBool()) return Fail("dark: not a boolean");
    w.dark = o.Get("dark").AsBool();
  }
  if (o.Has("liveEvents")) {
    if (!o.Get("liveEvents").IsBool()) return Fail("liveEvents: not a boolean");
    w.live_events = o.Get("liveEvents").AsBool();
  }
  if (o.Has("webEngine")) {
    const js::Value& engine = o.Get("webEngine");
    if (!engine.IsString() ||
        (engine.AsString() != "chromium" && engine.AsString() != "recording")) {
      return Fail("webEngine: takes \"chromium\" or \"recording\"");
    }
    w.web_engine = engine.AsString();
  }
  if (o.Has("loginShell")) {
    if (!o.Get("loginShell").IsString())
      return Fail("loginShell: not a string");
    w.login_shell = o.Get("loginShell").AsString();
  }
  if (o.Has("screens")) {
    if (!o.Get("screens").IsArray()) return Fail("screens: not a list");
    // Drops the default 1920 x 1080 display, which would otherwise stay in front of the listed
    // ones as the main display. An empty list therefore gives a world without displays.
    w.screens.clear();
    const js::Array& screens = o.Get("screens").AsArray();
    for (size_t i = 0; i < screens.size(); ++i) {
      auto frame = RectOf(screens[i]);
      if (!frame)
        return Failf("screens[{}]: needs the numbers x, y, w and h", i);
      WorldScreen screen{*frame};
      const js::Object& so = screens[i].AsObject();
      if (so.Has("scale")) {
        auto scale = FiniteNumber(so.Get("scale"));
        if (!scale || *scale <= 0)
          return Failf("screens[{}]: scale is not a positive number", i);
        screen.scale = *scale;
      }
      if (so.Has("fill")) {
        auto fill = ColourOf(so.Get("fill"));
        if (!fill) return Failf("screens[{}]: fill is not #rrggbb", i);
        screen.fill = *fill;
      }
      w.screens.push_back(screen);
    }
  }
  if (o.Has("windows")) {
    if (!o.Get("windows").IsArray()) return Fail("windows: not a list");
    for (const js::Value& entry : o.Get("windows").AsArray()) {
      // The window server's list holds dictionaries only.
      if (!entry.IsObject()) continue;
      w.windows.push_back(WindowOf(entry.AsObject()));
      const js::Value& fill = entry.AsObject().Get("fill");
      // Pushed for each window kept, painted or not, so that `window_fills[i]` belongs to
      // `windows[i]`. Adding to one list without the other would shift the colours.
      w.window_fills.push_back(ColourOf(fill));
      // No "fill" means an unpainted window, but one that is present and unreadable is an error,
      // unlike the window's other members.
      if (!fill.IsUndefined() && !w.window_fills.back()) {
        return Failf("windows[{}]: fill is not #rrggbb", w.windows.size() - 1);
      }
    }
  }
  if (o.Has("processes")) {
    if (!o.Get("processes").IsArray()) return Fail("processes: not a list");
    const js::Array& list = o.Get("processes").AsArray();
    for (size_t i = 0; i < list.size(); ++i) {
      const js::Object& p = list[i].AsObject();
      auto pid = Integer(p.Get("pid"));
      // `!p` catches an entry that is no object, so a bad entry fails the parse here, whereas
      // "windows" skips it.
      if (!p || !pid || *pid <= 0 || *pid > INT32_MAX) {
        return Failf(
            "processes[{}]: an object with a process id \"pid\" is needed", i);
      }
      WorldProcess process;
      process.app.pid = static_cast<pid_t>(*pid);
      // Only the pid is required; a name, bundle id or executable that is not a string reads as
      // absent.
      process.app.name = StringOf(p.Get("name"));
      process.app.bundle_id = StringOf(p.Get("bundleId"));
      process.app.executable = StringOf(p.Get("executable"));
      process.frontmost = p.Get("frontmost").AsBool();
      w.processes.push_back(std::move(process));
    }
  }
  if (o.Has("commandLines")) {
    if (!o.Get("commandLines").IsArray())
      return Fail("commandLines: not a list");
    for (const js::Value& line : o.Get("commandLines").AsArray()) {
      if (!line.IsString()) return Fail("commandLines: not a list of texts");
      w.command_lines.push_back(line.AsString());
    }
  }
  // Called even without the key, since an absent tree is valid input. Its errors already carry
  // their path, such as "accessibility[0].children[0].frame", and pass through unchanged.
  auto tree = ParseAXTree(o.Get("accessibility"));
  if (!tree) return Fail(tree.error());
  w.accessibility = std::move(*tree);
  // Only the outer type is checked: the values are stored as raw JSON, and a wrong member inside
  // them does not fail the parse.
  for (const char* key : {"permissions", "capture", "speech"}) {
    if (o.Has(key) && !o.Get(key).IsObject()) {
      return Failf("{}: not an object", key);
    }
  }
  w.permissions = o.Get("permissions");
  w.capture = o.Get("capture");
  w.audio = o.Get("audio");
  w.speech = o.Get("speech");
  if (o.Has("events")) {
    if (!o.Get("events").IsArray()) return Fail("events: not a list");
    const js::Array& events = o.Get("events").AsArray();
    for (size_t i = 0; i < events.size(); ++i) {
      const js::Object& e = events[i].AsObject();
      if (!e || !e.Get("type").IsString()) {
        return Failf("events[{}]: an object with a \"type\" is needed", i);
      }
      const js::Value& at = e.Get("at");
      // "at" may be left out, and the event is then stored without one. The number check comes
      // first so that AsNumber() is reached only for a number; 0 passes and -1 fails.
      if (!at.IsUndefined() && (!FiniteNumber(at) || at.AsNumber() < 0)) {
        return Failf("events[{}]: \"at\" is not a time after the start", i);
      }
      w.events.push_back(e);
    }
  }
  return w;
}

platform::Point PointerOf(const World& w) {
  if (w.pointer) return *w.pointer;
  if (w.screens.empty()) return {};
  // The first screen is the main display. At the default size its centre is (0 + 1920 / 2, 0 +
  // 1080 / 2) = (960, 540).
  const platform::Rect& f = w.screens[0].frame;
  return {f.x + f.w / 2, f.y + f.h / 2};
}

std::shared_ptr<const World> CurrentWorld() {
  // Held during the load as well, so threads that arrive together on first use wait for one read
  // of the file and get the same world.
  task::MutexLock lock(&world_mu);
  // A SetWorld() before the first call makes this false, and the environment variable is then not
  // consulted at all.
  if (!world) {
    const char* path = std::getenv("KESTRINE_WORLD");
    // An empty variable counts as unset and gives the default world.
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
  // Returns a share in the world: the caller's copy stays valid and unchanged after a later
  // SetWorld(), but does not see the new one. Take it once per answer to keep that answer
  // consistent.
  return world;
}

void SetWorld(World w) {
  task::MutexLock lock(&world_mu);
  // Replaces the pointer and leaves the old World untouched; it is freed when the last reader lets
  // go. Two callers that each read, change and set would lose one of the changes, as the lock
  // covers only the swap.
  world = std::make_shared<const World>(std::move(w));
}

}  // namespace kst::mac::headless
