#include "integrations/app_info.h"

#include <re2/re2.h>

#include <algorithm>
#include <system_error>
#include <thread>
#include <utility>

#include "paths/paths.h"
#include "task/mutex.h"

namespace kst::integrations {
namespace {

// Frameworks that already tell what the app is, so its executable need
// not be read.
bool KnownFramework(const std::vector<std::string>& frameworks) {
  static const auto* known =
      new RE2("^(Electron Framework|FlutterMacOS)\\.framework$");
  return std::ranges::any_of(frameworks, [](const std::string& name) {
    return RE2::PartialMatch(name, *known);
  });
}

}  // namespace

AppInfoCache::AppInfoCache(AppProbes probes,
                           std::function<Clock::time_point()> now)
    : probes_(std::move(probes)), now_(std::move(now)) {}

App AppInfoCache::Build(const PickData& data, long long pid) const {
  App info;
  info.name = data.app.name;
  info.bundle_id = data.app.bundle_id;
  info.pid = pid;
  if (pid != 0) {
    // Both are one ps call each; side by side they cost one.
    std::string exe;
    std::thread reader;
    try {
      reader = std::thread([&] { exe = probes_.exe(pid); });
    } catch (const std::system_error&) {
      exe = probes_.exe(pid);
    }
    info.args = probes_.args(pid);
    if (reader.joinable()) reader.join();
    info.exe = std::move(exe);
  }
  info.bundle = lib::BundleOf(info.exe);
  lib::Contents contents = probes_.contents(info.bundle);
  info.frameworks = std::move(contents.frameworks);
  info.asar = contents.asar;
  info.app_dir = contents.app_dir;
  // Searching reads the whole executable: only when nothing else tells.
  if (!KnownFramework(info.frameworks) &&
      !info.bundle_id.starts_with("com.apple.")) {
    info.markers = probes_.markers(info.exe, AppMarkers());
  }
  return info;
}

App AppInfoCache::Get(const PickData& data) {
  const long long pid = data.app.Pid();
  std::optional<App> cached;
  {
    task::MutexLock lock(&mu_);
    auto it = entries_.find(pid);
    // A pid handed to another app is not the same process.
    if (it != entries_.end() && now_() - it->second.at <= kFresh &&
        it->second.info.bundle_id == data.app.bundle_id) {
      cached = it->second.info;
    }
  }
  if (!cached) {
    cached = Build(data, pid);
    task::MutexLock lock(&mu_);
    entries_[pid] = Entry{now_(), *cached};
  }

  App app = std::move(*cached);
  // The name is this pick's: picks without a pid all share the entry of
  // pid 0, and a name cached from another app would misname this one.
  app.name = data.app.name;
  app.window = data.window;
  app.rect = data.rect;
  app.window_rect = data.window_rect;
  app.data = data;
  app.point = data.point;
  if (!app.point && data.rect) {
    app.point = lib::Point{data.rect->x + data.rect->w / 2,
                           data.rect->y + data.rect->h / 2};
  }
  if (SimOrEmulator(app)) app.procs = probes_.processes();
  return app;
}

App AppInfo(const PickData& data) {
  // Never destroyed: a worker that ran out of time may still use it while
  // the program exits.
  static auto* cache = new AppInfoCache();
  return cache->Get(data);
}

bool SimOrEmulator(const App& app) {
  static const auto* emulator = new RE2("(?i)qemu-system|emulator");
  static const auto* avd = new RE2("\\s-avd\\s");
  return app.bundle_id == "com.apple.iphonesimulator" ||
         RE2::PartialMatch(app.name + " " + paths::LastElement(app.exe),
                           *emulator) ||
         RE2::PartialMatch(app.args, *avd);
}

}  // namespace kst::integrations
