// A small typed enricher and two surfaces for the tests of the adapter and
// the bridge server.
#pragma once

#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "integrations/app_info.h"
#include "integrations/enrichers/enricher.h"
#include "integrations/pipeline.h"
#include "integrations/surfaces/macos_surface.h"
#include "integrations/surfaces/surface.h"

namespace kst::integrations {

// The fake enricher's handle (a port to reach), result (a text read) and
// context.
struct FakeHandle {
  int port = 0;
  static auto Fields() {
    return std::tuple{bridge::Field("port", &FakeHandle::port)};
  }
};
struct FakeFound {
  std::string text;
  static auto Fields() {
    return std::tuple{bridge::Field("text", &FakeFound::text)};
  }
};
struct FakeContext {
  std::string widget;
  static auto Fields() {
    return std::tuple{bridge::Field("widget", &FakeContext::widget)};
  }
};

// Connects to the app's pid as a port (none for pid 0); resolving port 0
// finds nothing and a negative port fails; the result names the target's
// surface when the context has a target.
inline EnricherSpec<FakeHandle, FakeFound, FakeContext> FakeSpec() {
  EnricherSpec<FakeHandle, FakeFound, FakeContext> spec;
  spec.id = "fake";
  spec.name = "Fake";
  spec.tier = "debug-protocol";
  spec.surfaces = {"macos"};
  spec.connect =
      [](const App& app,
         const Ctx&) -> std::pair<std::optional<FakeHandle>, std::string> {
    if (app.pid == 0) return {std::nullopt, "not running"};
    return {FakeHandle{static_cast<int>(app.pid)}, "reason lost with a handle"};
  };
  spec.resolve = [](const FakeHandle& h, const Target&,
                    const Ctx& ctx) -> Result<std::optional<FakeFound>> {
    if (h.port < 0) return Fail("refused");
    if (h.port == 0) return std::optional<FakeFound>();
    std::string text = "port " + std::to_string(h.port);
    if (ctx.target) text += " at " + ctx.target->surface;
    return std::optional<FakeFound>(FakeFound{text});
  };
  spec.describe = [](const FakeFound& f,
                     const Ctx&) -> std::optional<FakeContext> {
    if (f.text.empty()) return std::nullopt;
    return FakeContext{f.text};
  };
  spec.format = [](const FakeContext& c) {
    return std::vector<std::string>{"widget: " + c.widget};
  };
  return spec;
}

// Maps a device box to the screen at twice its size.
inline lib::Rect Doubled(const lib::Box& b) {
  return {b.x1 * 2, b.y1 * 2, (b.x2 - b.x1) * 2, (b.y2 - b.y1) * 2};
}

// "android": holds apps whose name is "Emulator", locates every point as
// a target that maps back to the screen, and says whether a target it is
// handed still maps back. "macos": holds every app, locates and formats.
inline std::vector<Surface> FakeSurfaces() {
  Surface android;
  android.id = "android";
  android.name = "Android emulator";
  android.detect = [](const App& app) { return app.name == "Emulator"; };
  android.locate = [](const App& app, const std::optional<lib::Point>& p,
                      const Ctx& ctx) {
    if (app.pid == 0) return Located{std::nullopt, "no-device"};
    Target t;
    t.surface = "android";
    t.serial = "emulator-" + std::to_string(ctx.browsers);
    t.point = p;
    t.to_screen = Doubled;
    return Located{t, ""};
  };
  android.hover = [](const App&, const std::optional<lib::Point>& p) {
    Hover h;
    if (p) h.rect = lib::Rect{p->x, p->y, 1, 1};
    return std::optional<Hover>(h);
  };
  android.format = [](const Target& t, bool enriched) {
    return std::vector<std::string>{
        std::string("maps back: ") + (t.to_screen ? "yes" : "no"),
        std::string("enriched: ") + (enriched ? "yes" : "no")};
  };
  android.label = [](const Target& t, std::string_view app_id) {
    return t.serial + "/" + std::string(app_id);
  };
  android.hint = [](std::string_view reason) {
    return reason == "no-device" ? std::string("start an emulator")
                                 : std::string();
  };
  android.locate_timeout = std::chrono::milliseconds(4500);

  Surface macos;
  macos.id = "macos";
  macos.name = "macOS";
  macos.detect = [](const App&) { return true; };
  macos.locate = [](const App&, const std::optional<lib::Point>& p,
                    const Ctx&) {
    Target t;
    t.surface = "macos";
    t.point = p;
    return Located{t, ""};
  };
  macos.format = [](const Target&, bool) {
    return std::vector<std::string>{"app: mac"};
  };
  return {android, macos};
}

// Describes the picked app as the program does, from the pick and a
// process table and file system that know nothing: no ps runs, so the
// description never misses its budget on a busy machine.
inline App QuietAppInfo(const PickData& data) {
  // Never destroyed: a worker that ran out of time may still use it.
  static auto* cache = new AppInfoCache(AppProbes{
      .exe = [](long long) { return std::string(); },
      .args = [](long long) { return std::string(); },
      .contents = [](const std::string&) { return lib::Contents(); },
      .markers =
          [](const std::string&, const std::vector<std::string>&) {
            return std::vector<std::string>();
          },
      .processes = [] { return std::vector<lib::Proc>(); },
  });
  return cache->Get(data);
}

// While it lives, the program's pipeline describes apps with QuietAppInfo.
class ScopedQuietAppInfo {
 public:
  ScopedQuietAppInfo() { SetAppInfoForTest(QuietAppInfo); }
  ~ScopedQuietAppInfo() { SetAppInfoForTest(nullptr); }
  ScopedQuietAppInfo(const ScopedQuietAppInfo&) = delete;
  ScopedQuietAppInfo& operator=(const ScopedQuietAppInfo&) = delete;
};

// While it lives, no pipeline budget is shorter than a minute: for tests
// of what the pipeline answers, not of when it gives up, which must not
// hang on how soon a loaded machine runs its workers.
class ScopedLongBudgets {
 public:
  ScopedLongBudgets() { SetBudgetFloorForTest(std::chrono::minutes(1)); }
  ~ScopedLongBudgets() { SetBudgetFloorForTest(std::chrono::milliseconds(0)); }
  ScopedLongBudgets(const ScopedLongBudgets&) = delete;
  ScopedLongBudgets& operator=(const ScopedLongBudgets&) = delete;
};

// For tests of the pipeline's callers (the hub): while it lives, the
// program's pipeline knows the macOS surface and the fake enricher, which
// then applies to every app and reads "port <pid> at macos" of it; apps
// are described without asking the process table (QuietAppInfo). Its
// caches are emptied at both ends.
class ScopedFakeReader {
 public:
  ScopedFakeReader() {
    Reset();
    SetDefaultListsForTest(&Surfaces(), &Enrichers());
  }
  ~ScopedFakeReader() {
    SetDefaultListsForTest(nullptr, nullptr);
    Reset();
  }
  ScopedFakeReader(const ScopedFakeReader&) = delete;
  ScopedFakeReader& operator=(const ScopedFakeReader&) = delete;

 private:
  ScopedQuietAppInfo quiet_;
  // Never destroyed: a worker that ran out of time may still use them.
  static const std::vector<Surface>& Surfaces() {
    static const auto* surfaces = new std::vector<Surface>{MacosSurface()};
    return *surfaces;
  }
  static const std::vector<Enricher>& Enrichers() {
    static const auto* enrichers = [] {
      auto spec = FakeSpec();
      spec.matches = [](const App&, const Target&) { return true; };
      return new std::vector<Enricher>{NewEnricher(spec)};
    }();
    return *enrichers;
  }
};

}  // namespace kst::integrations
