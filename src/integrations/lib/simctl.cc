/*
 * Asks simctl about booted simulators, their running apps and their screens, and picks the device
 * that a window title names. Each question has a part that runs a tool and a part that parses
 * text, so the parsing can be used without the tool. Screen sizes take two tools, simctl for the
 * device type's bundle and plutil for the profile inside it, and are therefore kept in a cache
 * shared by all threads. The cache's mutex is held only around the map, not while a tool runs.
 */
#include "integrations/lib/simctl.h"

#include <re2/re2.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "base/env.h"
#include "integrations/lib/run.h"
#include "js/json.h"
#include "js/strings.h"
#include "task/mutex.h"

namespace kst::integrations::lib {
namespace {

using std::chrono::milliseconds;

// The limits add up where one call runs two tools: ScreenPoints may spend 1500 ms on the type list
// and 1000 ms on plutil, which makes the 2.5 s its declaration gives.
constexpr milliseconds kListTimeout{1500};
constexpr milliseconds kLaunchctlTimeout{1000};
constexpr milliseconds kPlutilTimeout{1000};

// "com.apple.CoreSimulator.SimRuntime.iOS-17-2" as people read it:
// "iOS 17.2".
std::string RuntimeName(std::string key) {
  static const auto* prefix =
      new RE2(R"(^com\.apple\.CoreSimulator\.SimRuntime\.)");
  static const auto* three = new RE2(R"(^(\w+)-(\d+)-(\d+)$)");
  static const auto* two = new RE2(R"(^(\w+)-(\d+)$)");
  // At most one of the two patterns below fits, as both are anchored and \w takes no hyphen.
  // "watchOS-10" becomes "watchOS 10", while "xrOS-1-0-1" has one number too many for either and
  // only loses its prefix.
  RE2::Replace(&key, *prefix, "");
  RE2::Replace(&key, *three, R"(\1 \2.\3)");
  RE2::Replace(&key, *two, R"(\1 \2)");
  return key;
}

struct DeviceType {
  std::string identifier;
  std::string bundle_path;
  static auto Fields() {
    return std::tuple{bridge::Field("identifier", &DeviceType::identifier),
                      bridge::Field("bundlePath", &DeviceType::bundle_path)};
  }
};

struct DeviceTypes {
  std::vector<DeviceType> devicetypes;
  static auto Fields() {
    return std::tuple{bridge::Field("devicetypes", &DeviceTypes::devicetypes)};
  }
};

struct Profile {
  double main_screen_width = 0;
  double main_screen_height = 0;
  double main_screen_scale = 0;
  static auto Fields() {
    return std::tuple{
        bridge::Field("mainScreenWidth", &Profile::main_screen_width),
        bridge::Field("mainScreenHeight", &Profile::main_screen_height),
        bridge::Field("mainScreenScale", &Profile::main_screen_scale)};
  }
};

// Screen sizes by device type, failures (none) included. Two misses for
// one type at once may both ask the tools; the later answer stays.
struct ScreenCache {
  task::Mutex mu;
  // A missing entry means the type was never asked for; an entry without a size means asking
  // failed. The transparent comparison lets a string_view be looked up without building a string.
  std::map<std::string, std::optional<ScreenSize>, std::less<>> sizes
      GUARDED_BY(mu);
};

// Never destroyed, so a thread still looking up a size while the program exits finds the map
// intact.
ScreenCache& Screens() {
  static auto* cache = new ScreenCache;
  return *cache;
}

std::optional<ScreenSize> ReadScreenPoints(const std::string& type_id) {
  std::optional<std::string> out =
      Run(Xcrun(), {"simctl", "list", "devicetypes", "-j"}, kListTimeout);
  if (!out) return std::nullopt;
  Result<js::Value> v = js::Parse(*out);
  if (!v) return std::nullopt;
  DeviceTypes types;
  // Decode answers with an error text, so an empty one means success.
  if (!bridge::Decode(*v, types).empty()) return std::nullopt;
  // An entry without a bundle path is passed over rather than ending the search, so a later entry
  // with the same identifier can still serve.
  auto it = std::ranges::find_if(types.devicetypes, [&](const DeviceType& t) {
    return t.identifier == type_id && !t.bundle_path.empty();
  });
  if (it == types.devicetypes.end()) return std::nullopt;
  const std::string profile =
      it->bundle_path + "/Contents/Resources/profile.plist";
  std::error_code ec;
  // With the error code, a path that cannot be examined counts as missing instead of throwing, and
  // plutil is not started for nothing.
  if (!std::filesystem::exists(profile, ec)) return std::nullopt;
  std::optional<std::string> json =
      Run("plutil", {"-convert", "json", "-o", "-", profile}, kPlutilTimeout);
  if (!json) return std::nullopt;
  return ParseProfile(*json);
}

}  // namespace

std::string JSONText::FromValue(const js::Value& v, JSONText& out) {
  // A string is taken as it is, since Stringify would put quotes around it and escape its
  // contents.
  out.text = v.IsString() ? v.AsString() : js::Stringify(v);
  return "";
}

std::string Xcrun() {
  std::string program = GetEnvText("KESTRINE_XCRUN");
  return program.empty() ? "xcrun" : program;
}

std::vector<SimDevice> ParseBooted(std::string_view text) {
  std::vector<SimDevice> booted;
  Result<js::Value> v = js::Parse(text);
  if (!v || !v->IsObject()) return booted;
  const js::Value& devices = js::Get(*v, "devices");
  if (!devices.IsObject()) return booted;
  const js::Object& runtimes = devices.AsObject();
  for (const std::string& key : runtimes.Keys()) {
    const js::Value& list = runtimes.Get(key);
    if (!list.IsArray()) continue;
    const std::string runtime = RuntimeName(key);
    for (const js::Value& d : list.AsArray()) {
      // The match is exact, so "Booting" and "booted" are left out, and so is an element that is
      // no object and has no state to read.
      if (js::Str(js::Get(d, "state")) != "Booted") continue;
      SimDevice device;
      // Str turns a missing value into the text "undefined", as JavaScript does. The type goes
      // through Truthy first, so a missing or empty one stays null.
      device.udid = js::Str(js::Get(d, "udid"));
      device.name = js::Str(js::Get(d, "name"));
      device.runtime = runtime;
      const js::Value& type = js::Get(d, "deviceTypeIdentifier");
      if (js::Truthy(type)) device.type = js::Str(type);
      booted.push_back(std::move(device));
    }
  }
  return booted;
}

std::optional<std::vector<SimDevice>> BootedDevices() {
  std::optional<std::string> out =
      Run(Xcrun(), {"simctl", "list", "devices", "booted", "-j"}, kListTimeout);
  if (!out) return std::nullopt;
  // Output that does not parse gives an empty list here; only a failed run gives no value.
  return ParseBooted(*out);
}

std::vector<std::string> ParseRunningApps(std::string_view text) {
  // The identifier ends at the bracket: "UIKitApplication:com.example.counter[7f1a]" gives
  // "com.example.counter". Labels without the prefix, such as plain daemons, do not match.
  static const auto* app = new RE2(R"(UIKitApplication:([\w.-]+)\[)");
  std::vector<std::string> apps;
  re2::StringPiece rest(text.data(), text.size());
  std::string id;
  while (RE2::FindAndConsume(&rest, *app, &id)) {
    if (id.starts_with("com.apple.")) continue;
    if (std::ranges::find(apps, id) != apps.end()) continue;
    apps.push_back(id);
  }
  return apps;
}

std::vector<std::string> RunningApps(std::string_view udid) {
  std::optional<std::string> out =
      Run(Xcrun(), {"simctl", "spawn", std::string(udid), "launchctl", "list"},
          kLaunchctlTimeout);
  return ParseRunningApps(out.value_or(""));
}

std::optional<SimDevice> DeviceForWindow(const std::vector<SimDevice>& devices,
                                         std::string_view title) {
  // These point into the caller's vector and are used only within this call; the winner is
  // returned as a copy.
  std::vector<const SimDevice*> candidates;
  for (const SimDevice& d : devices) {
    if (title.starts_with(d.name)) candidates.push_back(&d);
  }
  // The longest name wins: "iPhone 15 Pro" over "iPhone 15".
  std::ranges::stable_sort(candidates,
                           [](const SimDevice* a, const SimDevice* b) {
                             return js::Len(a->name) > js::Len(b->name);
                           });
  if (!candidates.empty()) return *candidates.front();
  if (devices.size() == 1) return devices.front();
  return std::nullopt;
}

std::optional<ScreenSize> ParseProfile(std::string_view text) {
  Result<js::Value> v = js::Parse(text);
  if (!v) return std::nullopt;
  Profile p;
  if (!bridge::Decode(*v, p).empty()) return std::nullopt;
  // A zero counts as a missing value, and ruling it out also keeps the divisions below from
  // dividing by zero.
  if (p.main_screen_width == 0 || p.main_screen_height == 0 ||
      p.main_screen_scale == 0) {
    return std::nullopt;
  }
  // The profile gives pixels: 1179 by 2556 at scale 3 becomes 393 by 852 points.
  return ScreenSize{p.main_screen_width / p.main_screen_scale,
                    p.main_screen_height / p.main_screen_scale,
                    p.main_screen_scale};
}

std::optional<ScreenSize> ScreenPoints(std::string_view type_id) {
  if (type_id.empty()) return std::nullopt;
  ScreenCache& cache = Screens();
  {
    task::MutexLock lock(&cache.mu);
    if (auto it = cache.sizes.find(type_id); it != cache.sizes.end()) {
      return it->second;
    }
  }
  // Run without the lock, so that a slow tool does not hold up lookups of sizes already kept.
  std::optional<ScreenSize> size = ReadScreenPoints(std::string(type_id));
  task::MutexLock lock(&cache.mu);
  cache.sizes.insert_or_assign(std::string(type_id), size);
  return size;
}

void ForgetScreenPointsForTest() {
  ScreenCache& cache = Screens();
  task::MutexLock lock(&cache.mu);
  cache.sizes.clear();
}

}  // namespace kst::integrations::lib
