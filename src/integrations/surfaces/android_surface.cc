#include "integrations/surfaces/android_surface.h"

#include <re2/re2.h>

#include <future>
#include <map>
#include <thread>

#include "integrations/lib/adb.h"
#include "integrations/lib/text.h"
#include "js/number.h"
#include "task/mutex.h"

namespace kst::integrations {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kChoiceLife{10000};

const RE2& EmulatorName() {
  static const RE2* re = new RE2(R"((?i)qemu-system|emulator)");
  return *re;
}
const RE2& AvdSwitch() {
  static const RE2* re = new RE2(R"(\s-avd\s)");
  return *re;
}
const RE2& OverrideDensity() {
  static const RE2* re = new RE2(R"(Override density:\s*(\d+))");
  return *re;
}
const RE2& PhysicalDensity() {
  static const RE2* re = new RE2(R"(Physical density:\s*(\d+))");
  return *re;
}
const RE2& StatusBarFrame() {
  static const RE2* re =
      new RE2(R"(type=statusBars frame=\[\d+,(\d+)\]\[\d+,(\d+)\])");
  return *re;
}
const RE2& ResourcePrefix() {
  static const RE2* re = new RE2(R"(^.*:id/)");
  return *re;
}

struct Choice {
  DeviceFor device;
  Clock::time_point at;
};

// The Android lock and the caches it guards; held only for lookups and
// stores, never across adb.
struct Caches {
  task::Mutex mu;
  std::map<std::string, Choice, std::less<>> choices
      GUARDED_BY(mu);  // by command line
  std::map<std::string, double, std::less<>> densities GUARDED_BY(mu);
  std::map<std::string, double, std::less<>> insets GUARDED_BY(mu);
};

Caches& A() {
  static Caches* caches = new Caches;
  return *caches;
}

ScreenMap Bound(const lib::Mapping& m) {
  return [m](const lib::Box& box) {
    return lib::DeviceToScreenTurned(box, m.area, m.size, m.theta.value_or(0));
  };
}

std::string Num(double v) { return js::NumberString(v); }

Located EmulatorLocate(const App& app, const std::optional<lib::Point>& point,
                       const Ctx&) {
  const std::string adb = lib::ADBPath();
  if (adb.empty()) return Located{std::nullopt, "no-adb"};
  DeviceFor device = DeviceOf(adb, app);
  if (device.serial.empty()) {
    return Located{std::nullopt,
                   device.reason.empty() ? "no-device" : device.reason};
  }
  const std::string& serial = device.serial;
  auto density =
      std::async(std::launch::async, [&] { return Density(adb, serial); });
  auto inset =
      std::async(std::launch::async, [&] { return StatusBar(adb, serial); });
  Placed placed = Place(adb, serial, app, point, true);

  Target t;
  t.surface = "android";
  t.serial = serial;
  t.avd = device.avd;
  t.mapped = placed.mapping.has_value();
  t.density = density.get();
  t.inset_top = inset.get();
  if (placed.tree) t.size = placed.tree->size;
  if (placed.mapping) {
    t.point = lib::Point{placed.mapping->x, placed.mapping->y};
    t.node = NodeAtMapping(*placed.tree, *placed.mapping);
    t.to_screen = Bound(*placed.mapping);
  }
  if (t.node && !t.node->package.empty()) {
    t.front = t.node->package;
  } else if (placed.tree) {
    for (const lib::UINode& n : placed.tree->nodes) {
      if (!n.package.empty()) {
        t.front = n.package;
        break;
      }
    }
  }
  if (!t.node) {
    std::optional<std::string> activities =
        lib::ADB(adb, serial, {"shell", "dumpsys", "activity", "activities"},
                 milliseconds(1200));
    if (activities) t.activity = lib::ParseResumed(*activities);
  }
  return Located{std::move(t), ""};
}

std::optional<Hover> EmulatorHoverAt(const App& app,
                                     const std::optional<lib::Point>& point) {
  const std::string adb = lib::ADBPath();
  if (adb.empty() || !point) return std::nullopt;
  DeviceFor device = DeviceOf(adb, app);
  if (device.serial.empty()) return std::nullopt;
  const std::string serial = device.serial;
  Placed placed = Place(adb, serial, app, point, false);
  if (!placed.mapping) return std::nullopt;

  Target t;
  t.surface = "android";
  t.serial = serial;
  t.point = lib::Point{placed.mapping->x, placed.mapping->y};
  t.node = NodeAtMapping(*placed.tree, *placed.mapping);
  t.to_screen = Bound(*placed.mapping);
  t.hover = true;
  bool have_density, have_inset;
  {
    task::MutexLock l(&A().mu);
    auto d = A().densities.find(serial);
    have_density = d != A().densities.end();
    if (have_density) t.density = d->second;
    auto i = A().insets.find(serial);
    have_inset = i != A().insets.end();
    t.inset_top = have_inset ? i->second : 0;
  }
  if (t.node && !t.node->package.empty()) t.front = t.node->package;
  // A hover never waits on these; a later one finds what they read.
  if (!have_density) {
    std::thread([adb, serial] { Density(adb, serial); }).detach();
  }
  if (!have_inset) {
    std::thread([adb, serial] { StatusBar(adb, serial); }).detach();
  }

  Hover h;
  if (t.node && t.node->bounds) {
    h.rect = t.to_screen(*t.node->bounds);
    const std::string& cls = t.node->class_name;
    std::string role = cls.substr(cls.rfind('.') + 1);
    h.role = role.empty() ? "view" : role;
    h.name = ShortName(*t.node);
  }
  h.target = std::move(t);
  return h;
}

std::vector<std::string> EmulatorFormat(const Target& t, bool enriched) {
  std::vector<std::string> lines;
  if (!enriched) {
    std::string line =
        "stack: Android emulator" + std::string(lib::kSeparator) + t.serial;
    if (t.avd && !t.avd->empty()) line += " (" + *t.avd + ")";
    if (t.size) {
      line += std::string(lib::kSeparator) + Num(t.size->w) + "\u00d7" +
              Num(t.size->h) + " px";
    }
    lines.push_back(std::move(line));
  }
  if (t.node) {
    std::string line = "android view: " + lib::NodeLine(*t.node);
    if (!enriched && t.point) {
      line += std::string(lib::kSeparator) + "at (" + Num(t.point->x) + "," +
              Num(t.point->y) + ") px";
    }
    lines.push_back(std::move(line));
  } else if (!enriched) {
    if (!t.mapped) {
      lines.push_back(
          "android view: not found (couldn't place the point on the "
          "device's display)");
    }
    if (t.activity) {
      lines.push_back("android activity: " + *t.activity);
    } else if (t.front) {
      lines.push_back("android package: " + *t.front);
    }
  }
  return lines;
}

std::string EmulatorLabel(const Target& t, std::string_view) {
  std::string label = "Android emulator (";
  label += t.avd && !t.avd->empty() ? *t.avd : t.serial;
  label += ")";
  if (t.front && !t.front->empty())
    label += std::string(lib::kSeparator) + *t.front;
  label += "  (a phone app, picked through adb)";
  return label;
}

std::string EmulatorHint(std::string_view reason) {
  if (reason == "no-adb") {
    return "install Android platform-tools (adb) to get the Android view "
           "under the pointer";
  }
  if (reason == "no-device") {
    return "adb sees no running device; start the emulator from Android "
           "Studio or `emulator -avd <name>`";
  }
  return "";
}

}  // namespace

bool IsEmulator(const App& app) {
  const std::string base = app.exe.substr(app.exe.rfind('/') + 1);
  if (RE2::PartialMatch(app.name + " " + base, EmulatorName())) return true;
  return RE2::PartialMatch(app.args, AvdSwitch());
}

std::optional<double> ParseDensity(std::string_view text) {
  std::string dpi;
  if (RE2::PartialMatch(text, OverrideDensity(), &dpi) ||
      RE2::PartialMatch(text, PhysicalDensity(), &dpi)) {
    return lib::JsNumber(dpi) / 160;
  }
  return std::nullopt;
}

DeviceFor DeviceOf(const std::string& adb, const App& app) {
  {
    task::MutexLock l(&A().mu);
    auto it = A().choices.find(app.args);
    if (it != A().choices.end() && Clock::now() - it->second.at < kChoiceLife) {
      return it->second.device;
    }
  }
  lib::DeviceChoice choice = lib::PickDevice(adb, app.args);
  DeviceFor device{choice.serial, choice.avd, choice.reason};
  if (!device.serial.empty()) {
    task::MutexLock l(&A().mu);
    A().choices[app.args] = Choice{device, Clock::now()};
  }
  return device;
}

std::optional<double> Density(const std::string& adb,
                              const std::string& serial) {
  {
    task::MutexLock l(&A().mu);
    auto it = A().densities.find(serial);
    if (it != A().densities.end()) return it->second;
  }
  std::optional<std::string> out =
      lib::ADB(adb, serial, {"shell", "wm", "density"}, milliseconds(1500));
  std::optional<double> density = out ? ParseDensity(*out) : std::nullopt;
  if (density) {
    task::MutexLock l(&A().mu);
    A().densities[serial] = *density;
  }
  return density;
}

double StatusBar(const std::string& adb, const std::string& serial) {
  {
    task::MutexLock l(&A().mu);
    auto it = A().insets.find(serial);
    if (it != A().insets.end()) return it->second;
  }
  std::optional<std::string> out =
      lib::ADB(adb, serial, {"shell", "dumpsys", "window"}, milliseconds(2000));
  // A failed command is asked again next time; one that answered without
  // a status bar is not.
  if (!out) return 0;
  std::string top, bottom;
  double height = 0;
  if (RE2::PartialMatch(*out, StatusBarFrame(), &top, &bottom)) {
    height = lib::JsNumber(bottom) - lib::JsNumber(top);
  }
  task::MutexLock l(&A().mu);
  A().insets[serial] = height;
  return height;
}

Placed Place(const std::string& adb, const std::string& serial, const App& app,
             const std::optional<lib::Point>& point, bool wait) {
  lib::LiveView live = lib::LiveTree(adb, serial, wait);
  std::optional<lib::Tree> tree = std::move(live.tree);
  if (!tree || !tree->size || !point) return Placed{std::move(tree), {}};
  const lib::Where where{point, app.rect, app.window_rect};
  std::optional<lib::Mapping> mapping =
      lib::MapToDevice(tree->size, where, lib::View{live.turn, live.rotation});
  if (!mapping || !mapping->sure) {
    // The display may have turned since the tree was read.
    lib::View now = lib::Orientation(adb, serial, true);
    if (!now.rotation || *now.rotation != tree->rotation) {
      if (!wait) return Placed{std::move(tree), {}};
      lib::LiveView again = lib::LiveTree(adb, serial, true);
      if (!again.tree || !again.tree->size) {
        return Placed{std::move(again.tree), {}};
      }
      tree = std::move(again.tree);
    }
    mapping = lib::MapToDevice(tree->size, where, now);
  }
  if (!mapping || !mapping->sure) return Placed{std::move(tree), {}};
  return Placed{std::move(tree), std::move(mapping)};
}

std::optional<lib::UINode> NodeAtMapping(const lib::Tree& tree,
                                         const lib::Mapping& mapping) {
  return lib::WithContents(lib::NodeAt(tree.nodes, mapping.x, mapping.y),
                           tree.nodes);
}

std::optional<std::string> ShortName(const lib::UINode& node) {
  if (!node.text.empty()) return node.text;
  if (!node.desc.empty()) return node.desc;
  if (!node.contains.empty()) return node.contains.front();
  std::string id = node.resource_id;
  RE2::Replace(&id, ResourcePrefix(), "");
  if (id.empty()) return std::nullopt;
  return id;
}

void ResetAndroidCaches() {
  task::MutexLock l(&A().mu);
  A().choices.clear();
  A().densities.clear();
  A().insets.clear();
}

Surface AndroidSurface() {
  Surface s;
  s.id = "android";
  s.name = "Android emulator";
  s.detect = IsEmulator;
  s.locate = EmulatorLocate;
  s.hover = EmulatorHoverAt;
  s.format = EmulatorFormat;
  s.label = EmulatorLabel;
  s.hint = EmulatorHint;
  s.locate_timeout = milliseconds(4500);
  return s;
}

}  // namespace kst::integrations
