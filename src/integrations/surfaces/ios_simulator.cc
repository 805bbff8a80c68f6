#include "integrations/surfaces/ios_simulator.h"

#include <chrono>
#include <future>
#include <optional>
#include <vector>

#include "integrations/lib/simctl.h"
#include "integrations/lib/text.h"
#include "integrations/surfaces/screen_mapping.h"
#include "js/number.h"
#include "task/mutex.h"

namespace kst::integrations {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMaxApps = 6;
constexpr std::chrono::seconds kBootedLife{5};

// The booted devices as hovering sees them, read at most every 5 s; the
// lock is held across a refresh, so hovers at once wait for one simctl.
struct BootedCache {
  task::Mutex mu;
  std::optional<Clock::time_point> read_at GUARDED_BY(mu);
  std::optional<std::vector<lib::SimDevice>> devices GUARDED_BY(mu);
};

BootedCache& Booted() {
  static auto* cache = new BootedCache;
  return *cache;
}

std::optional<std::vector<lib::SimDevice>> HoverDevices() {
  BootedCache& c = Booted();
  task::MutexLock lock(&c.mu);
  const Clock::time_point now = Clock::now();
  if (!c.read_at || now - *c.read_at > kBootedLife) {
    c.devices = lib::BootedDevices();
    c.read_at = now;
  }
  return c.devices;
}

SimScreen ScreenOf(const lib::SimDevice& d,
                   const std::optional<lib::ScreenSize>& points) {
  return SimScreen{d.name, d.runtime, d.udid, points};
}

// The element's box in device points, from its screen rectangle.
lib::Box DeviceBox(const lib::Rect& r, const SimMapping& m) {
  const double x1 = (r.x - m.x) / m.k;
  const double y1 = (r.y - m.y) / m.k;
  return {x1, y1, x1 + r.w / m.k, y1 + r.h / m.k};
}

ScreenMap MapOf(const SimMapping& m) {
  return [m](const lib::Box& b) { return m.ToScreen(b); };
}

Located SimulatorLocate(const App& app,
                        const std::optional<lib::Point>& point) {
  std::optional<std::vector<lib::SimDevice>> booted = lib::BootedDevices();
  if (!booted) return {std::nullopt, "no-simctl"};
  if (booted->empty()) return {std::nullopt, "none-booted"};
  std::optional<lib::SimDevice> device =
      lib::DeviceForWindow(*booted, app.window);

  std::vector<std::string> apps;
  std::optional<lib::ScreenSize> points;
  if (device) {
    std::future<std::vector<std::string>> running =
        std::async(std::launch::async,
                   [udid = device->udid] { return lib::RunningApps(udid); });
    points = lib::ScreenPoints(device->type.value_or(""));
    apps = running.get();
  }
  if (apps.size() > kMaxApps) apps.resize(kMaxApps);
  std::optional<SimMapping> mapping =
      ScreenMapping(app.data.screen_rect, points);

  Target t;
  t.surface = "ios-simulator";
  t.screen_point = point;
  t.window_rect = app.window_rect;
  t.booted = static_cast<int>(booted->size());
  t.apps = std::move(apps);
  if (mapping) {
    if (point) {
      t.point = lib::Point{(point->x - mapping->x) / mapping->k,
                           (point->y - mapping->y) / mapping->k};
    }
    t.to_screen = MapOf(*mapping);
    if (app.rect) {
      lib::UINode node;
      node.bounds = DeviceBox(*app.rect, *mapping);
      node.text = app.data.name;
      t.node = std::move(node);
    }
  }
  if (device) t.device = ScreenOf(*device, points);
  return {std::move(t), ""};
}

std::optional<Hover> SimulatorHoverAt(const App& app,
                                      const std::optional<lib::Point>& point) {
  std::optional<std::vector<lib::SimDevice>> booted = HoverDevices();
  const std::string& title = app.window.empty() ? app.data.window : app.window;
  std::optional<lib::SimDevice> device;
  if (booted) device = lib::DeviceForWindow(*booted, title);
  if (!device || !point) return std::nullopt;
  const std::optional<lib::ScreenSize> points =
      lib::ScreenPoints(device->type.value_or(""));
  std::optional<SimMapping> mapping =
      ScreenMapping(app.data.screen_rect, points);
  if (!mapping) return std::nullopt;
  Target t;
  t.surface = "ios-simulator";
  t.point = lib::Point{(point->x - mapping->x) / mapping->k,
                       (point->y - mapping->y) / mapping->k};
  t.device = ScreenOf(*device, points);
  t.to_screen = MapOf(*mapping);
  t.hover = true;
  if (const std::optional<lib::Rect>& r = app.rect) {
    const SimMapping& m = *mapping;
    lib::UINode node;
    node.bounds =
        lib::Box{(r->x - m.x) / m.k, (r->y - m.y) / m.k,
                 (r->x + r->w - m.x) / m.k, (r->y + r->h - m.y) / m.k};
    t.node = std::move(node);
  }
  Hover h;
  h.target = std::move(t);
  return h;
}

std::string DeviceText(const SimScreen& d) {
  return d.name + " (" + d.runtime + ")";
}

}  // namespace

Surface IosSimulatorSurface() {
  Surface s;
  s.id = "ios-simulator";
  s.name = "iOS Simulator";
  s.detect = IsSimulator;
  s.locate = [](const App& app, const std::optional<lib::Point>& point,
                const Ctx&) { return SimulatorLocate(app, point); };
  s.hover = SimulatorHoverAt;
  s.label = [](const Target& t, std::string_view app_id) {
    std::string label = "iOS Simulator (";
    label += t.device ? t.device->name + ", " + t.device->runtime : "no device";
    label += ")";
    if (!app_id.empty())
      label += std::string(lib::kSeparator) + std::string(app_id);
    label += "  (a phone app, picked through accessibility)";
    return label;
  };
  s.format = [](const Target& t, bool short_form) {
    std::vector<std::string> lines;
    if (short_form) {
      if (t.device) lines.push_back("simulator: " + DeviceText(*t.device));
      return lines;
    }
    std::string stack = "stack: iOS Simulator" + std::string(lib::kSeparator);
    if (t.device) {
      stack +=
          DeviceText(*t.device) + std::string(lib::kSeparator) + t.device->udid;
    } else {
      stack += js::NumberString(t.booted) + " booted devices";
    }
    lines.push_back(std::move(stack));
    if (t.apps && !t.apps->empty()) {
      std::string apps = "apps running: ";
      for (size_t i = 0; i < t.apps->size(); ++i) {
        if (i > 0) apps += ", ";
        apps += (*t.apps)[i];
      }
      lines.push_back(std::move(apps));
    }
    return lines;
  };
  s.hint = [](std::string_view reason) -> std::string {
    if (reason == "no-simctl") {
      return "install Xcode's command line tools (xcrun simctl) to name the "
             "simulated device and its apps";
    }
    return "";
  };
  s.locate_timeout = std::chrono::milliseconds(2500);
  return s;
}

void ForgetBootedDevicesForTest() {
  BootedCache& c = Booted();
  task::MutexLock lock(&c.mu);
  c.read_at.reset();
  c.devices.reset();
}

}  // namespace kst::integrations
