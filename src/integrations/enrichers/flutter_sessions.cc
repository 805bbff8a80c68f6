#include "integrations/enrichers/flutter_sessions.h"

#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>

#include "base/ascii.h"
#include "base/percent.h"
#include "base/regular_file.h"
#include "http/client.h"
#include "integrations/enrichers/flutter_caches.h"
#include "integrations/lib/adb.h"
#include "integrations/lib/process_list.h"
#include "integrations/lib/sources/url_ref.h"
#include "paths/paths.h"
#include "task/mutex.h"

namespace kst::integrations {
namespace {

using std::chrono::milliseconds;
using Clock = FlutterEnv::Clock;

constexpr milliseconds kRedirectTimeout{3000};
constexpr std::chrono::seconds kNoDdsLife{10};
constexpr std::chrono::seconds kForwardsLife{3};
constexpr milliseconds kAdbForwardsTimeout{800};
// pubspec.yaml and Gradle files are small; a bigger one is not a project's.
constexpr int64_t kProjectFileCap = 4 << 20;

const RE2& AndroidDevices() {
  static const auto* re = new RE2("(?i)gphone|sdk|android|emulator|pixel");
  return *re;
}
const RE2& IosDevices() {
  static const auto* re = new RE2("(?i)iphone|ipad|simulator");
  return *re;
}
const RE2& MacDevices() {
  static const auto* re = new RE2("(?i)macos");
  return *re;
}

// The working folder of `pid`, asked once per process.
std::string CachedCwd(long long pid, const FlutterEnv& env) {
  FlutterCaches& c = TheFlutterCaches();
  {
    task::MutexLock lock(&c.mu);
    if (auto it = c.cwds.find(pid); it != c.cwds.end()) return it->second;
  }
  std::string cwd = env.cwd_of(pid);
  task::MutexLock lock(&c.mu);
  c.cwds[pid] = cwd;
  return cwd;
}

// A query string's values by name, decoded as a form decodes them; pairs
// that do not decode are left out.
std::optional<std::string> QueryValue(std::string_view query,
                                      std::string_view name) {
  auto decode = [](std::string_view s) {
    return PercentDecode(s, {.plus_is_space = true});
  };
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? "" : query.substr(amp + 1);
    size_t eq = pair.find('=');
    std::optional<std::string> key = decode(pair.substr(0, eq));
    std::optional<std::string> value =
        decode(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    if (key && value && *key == name) return value;
  }
  return std::nullopt;
}

std::vector<lib::Proc> ProcsOf(const App& app, const FlutterEnv& env) {
  return app.procs ? *app.procs : env.process_list();
}

// Without adb nothing is forwarded.
std::optional<std::string> AdbForwardList() {
  const std::string adb = lib::ADBPath();
  if (adb.empty()) return std::nullopt;
  return lib::ADB(adb, "", {"forward", "--list"}, kAdbForwardsTimeout);
}

// The adb forwards with the time they were read; a lock of its own.
struct ForwardsCache {
  task::Mutex mu;
  std::map<int, std::string> kept GUARDED_BY(mu);
  std::optional<Clock::time_point> read_at GUARDED_BY(mu);
};

ForwardsCache& TheForwards() {
  static auto* cache = new ForwardsCache;
  return *cache;
}

}  // namespace

FlutterCaches& TheFlutterCaches() {
  static auto* caches = new FlutterCaches;
  return *caches;
}

FlutterEnv FlutterEnv::Real() {
  FlutterEnv env;
  env.process_list = lib::ProcessList;
  env.cwd_of = lib::CwdOf;
  env.forward_list = AdbForwardList;
  env.now = Clock::now;
  return env;
}

std::optional<FlutterBuild> ParseFlutterBuild(std::string_view exe) {
  static const auto* re =
      new RE2(R"(^(.*)/build/macos/Build/Products/(\w+)(?:-\w+)?/)");
  FlutterBuild b;
  if (!RE2::PartialMatch(exe, *re, &b.project, &b.mode)) return std::nullopt;
  for (char& ch : b.mode) ch = AsciiLower(ch);
  return b;
}

std::vector<lib::Proc> FlutterRuns(const std::vector<lib::Proc>& procs) {
  static const auto* re = new RE2(
      R"(flutter_tools\.snapshot\S*\s+(?:.*\s)?run\b|(?:^|/)flutter\s+run\b)");
  std::vector<lib::Proc> runs;
  for (const lib::Proc& p : procs) {
    if (RE2::PartialMatch(p.args, *re)) runs.push_back(p);
  }
  return runs;
}

std::vector<DDS> DDSProcesses(const std::vector<lib::Proc>& procs) {
  static const auto* service =
      new RE2(R"(\bdevelopment-service\b.*--vm-service-uri=(\S+))");
  static const auto* app_name = new RE2(R"(--app-name=(.*)$)");
  static const auto* device = new RE2(R"(Device: (.*?)(?: - |$))");
  static const auto* package = new RE2(R"(Package: (\S+))");
  std::vector<DDS> list;
  for (const lib::Proc& p : procs) {
    DDS d;
    if (!RE2::PartialMatch(p.args, *service, &d.vm_service)) continue;
    d.pid = p.pid;
    std::string text, value;
    RE2::PartialMatch(p.args, *app_name, &text);
    if (RE2::PartialMatch(text, *device, &value)) d.device = value;
    if (RE2::PartialMatch(text, *package, &value)) d.app = value;
    list.push_back(std::move(d));
  }
  return list;
}

std::optional<DDS> ChooseDDS(const std::vector<DDS>& list, const App& app) {
  static const auto* emulator = new RE2("(?i)qemu-system|emulator");
  const RE2* pattern = &MacDevices();
  if (RE2::PartialMatch(app.name + " " + paths::LastElement(app.exe),
                        *emulator)) {
    pattern = &AndroidDevices();
  } else if (app.bundle_id == "com.apple.iphonesimulator") {
    pattern = &IosDevices();
  }
  std::string own =
      paths::LastElement(app.bundle.empty() ? app.exe : app.bundle);
  if (own.ends_with(".app")) own.resize(own.size() - 4);
  auto on_device = [&](const DDS& d) {
    return RE2::PartialMatch(d.device.value_or(""), *pattern);
  };
  for (const DDS& d : list) {
    if (!on_device(d)) continue;
    // Several Mac apps may run under flutter at once: one that names an
    // app must name this one.
    if (pattern == &MacDevices() && d.app && *d.app != own) continue;
    return d;
  }
  for (const DDS& d : list) {
    if (on_device(d)) return d;
  }
  return std::nullopt;
}

Redirect VmServiceRedirect(std::string_view address) {
  http::Request request;
  request.url = std::string(address);
  request.timeout = kRedirectTimeout;
  request.max_redirects = 0;
  request.headers = {{"Connection", "close"}};
  // Only the status and the Location header are read.
  request.max_body = 64 * 1024;
  Result<http::Response> r = http::Send(request);
  if (!r) return {};
  return {r->status, r->Header("Location"), true};
}

std::string DDSFromRedirect(std::string_view location) {
  // A location may be only a path and a query.
  std::optional<lib::UrlRef> url =
      lib::ParseUrlRef(lib::ResolveURL(location, "http://dds.invalid/"));
  if (!url || !url->has_query) return "";
  std::string uri = QueryValue(url->query, "uri").value_or("");
  if (uri.empty()) return "";
  if (uri.starts_with("ws")) uri = "http" + uri.substr(2);
  if (uri.ends_with("/ws")) uri.resize(uri.size() - 2);
  return uri;
}

std::string DdsURI(std::string_view address) {
  Redirect r = VmServiceRedirect(address);
  if (!r.location.empty()) return DDSFromRedirect(r.location);
  if (r.ok && r.status == 200) return std::string(address);
  return "";
}

std::string CachedDDS(std::string_view address, const FlutterEnv& env) {
  FlutterCaches& c = TheFlutterCaches();
  const std::string key(address);
  {
    task::MutexLock lock(&c.mu);
    if (auto it = c.dds.find(key); it != c.dds.end()) {
      if (!it->second.address.empty() ||
          env.now() - it->second.at < kNoDdsLife) {
        return it->second.address;
      }
    }
  }
  std::string resolved = DdsURI(address);
  task::MutexLock lock(&c.mu);
  c.dds[key] = {resolved, env.now()};
  return resolved;
}

std::string PackageName(std::string_view folder) {
  static const auto* re = new RE2(R"((?m)^name:\s*([\w-]+))");
  const std::string path = std::string(folder) + "/pubspec.yaml";
  std::optional<FileStamp> stamp = StampOf(path);
  if (!stamp) return "";
  FlutterCaches& c = TheFlutterCaches();
  {
    task::MutexLock lock(&c.mu);
    if (auto it = c.packages.find(std::string(folder));
        it != c.packages.end() && it->second.stamp == *stamp) {
      return it->second.name;
    }
  }
  std::string name;
  if (Result<std::string> text = ReadRegularFile(path, kProjectFileCap)) {
    RE2::PartialMatch(*text, *re, &name);
  }
  task::MutexLock lock(&c.mu);
  c.packages[std::string(folder)] = {*stamp, name};
  return name;
}

std::string AndroidAppID(std::string_view folder) {
  static const auto* re = new RE2(R"(applicationId\s*=?\s*["']([\w.]+)["'])");
  if (folder.empty()) return "";
  for (const char* file :
       {"/android/app/build.gradle.kts", "/android/app/build.gradle"}) {
    Result<std::string> text =
        ReadRegularFile(std::string(folder) + file, kProjectFileCap);
    std::string id;
    if (text && RE2::PartialMatch(*text, *re, &id)) return id;
  }
  return "";
}

std::string ProjectOf(const DDS& dds, const std::vector<lib::Proc>& procs,
                      const FlutterEnv& env) {
  std::vector<std::string> folders;
  for (const lib::Proc& run : FlutterRuns(procs)) {
    std::string cwd = CachedCwd(run.pid, env);
    if (!cwd.empty()) folders.push_back(std::move(cwd));
  }
  if (dds.app) {
    for (const std::string& f : folders) {
      if (PackageName(f) == *dds.app) return f;
    }
  }
  return folders.size() == 1 ? folders.front() : "";
}

std::map<int, std::string> ParseForwards(std::string_view text) {
  static const auto* re = new RE2(R"((?m)^(\S+)\s+tcp:(\d+)\s+tcp:\d+)");
  std::map<int, std::string> forwards;
  re2::StringPiece rest(text.data(), text.size());
  std::string serial;
  int port = 0;
  while (RE2::FindAndConsume(&rest, *re, &serial, &port)) {
    forwards[port] = serial;
  }
  return forwards;
}

std::map<int, std::string> Forwards(const FlutterEnv& env) {
  ForwardsCache& f = TheForwards();
  // Held across the refresh: callers at once wait for one adb run.
  task::MutexLock lock(&f.mu);
  const Clock::time_point now = env.now();
  if (f.read_at && now - *f.read_at < kForwardsLife) return f.kept;
  std::optional<std::string> text = env.forward_list();
  f.kept = text ? ParseForwards(*text) : std::map<int, std::string>();
  f.read_at = now;
  return f.kept;
}

int PortOf(std::string_view address) {
  std::optional<lib::UrlRef> url = lib::ParseUrlRef(address);
  if (!url || !url->has_authority) return 0;
  std::string_view host = url->authority;
  if (size_t at = host.rfind('@'); at != std::string_view::npos) {
    host = host.substr(at + 1);
  }
  size_t colon = host.rfind(':');
  if (colon == std::string_view::npos) return 0;
  // An IPv6 address without a port has its colons inside brackets.
  if (host.starts_with('[') && host.find(']') > colon) return 0;
  std::string_view digits = host.substr(colon + 1);
  int port = 0;
  auto [end, ec] =
      std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (ec != std::errc() || end != digits.data() + digits.size() || port < 0) {
    return 0;
  }
  return port;
}

std::vector<FlutterCandidate> CandidatesFor(const App& app,
                                            const Target& target,
                                            const FlutterEnv& env) {
  const std::vector<lib::Proc> procs = ProcsOf(app, env);
  std::vector<DDS> services = DDSProcesses(procs);
  std::vector<FlutterCandidate> out;
  if (target.surface == "macos") {
    std::optional<DDS> chosen = ChooseDDS(services, app);
    if (!chosen) return out;
    std::optional<FlutterBuild> build = ParseFlutterBuild(app.exe);
    std::string project =
        build ? build->project : ProjectOf(*chosen, procs, env);
    out.push_back({std::move(*chosen), std::move(project), ""});
    return out;
  }
  const bool android = target.surface == "android";
  const RE2& pattern = android ? AndroidDevices() : IosDevices();
  std::erase_if(services, [&](const DDS& d) {
    return !RE2::PartialMatch(d.device.value_or(""), pattern);
  });
  if (android && !target.serial.empty()) {
    const std::map<int, std::string> forwards = Forwards(env);
    std::erase_if(services, [&](const DDS& d) {
      auto it = forwards.find(PortOf(d.vm_service));
      return it != forwards.end() && it->second != target.serial;
    });
  }
  if (target.surface == "ios-simulator" && target.device &&
      !target.device->name.empty()) {
    auto named = [&](const DDS& d) {
      return d.device.value_or("") == target.device->name;
    };
    if (std::ranges::any_of(services, named)) {
      std::erase_if(services, [&](const DDS& d) { return !named(d); });
    }
  }
  for (DDS& d : services) {
    FlutterCandidate c;
    c.project = ProjectOf(d, procs, env);
    if (android) c.app_id = AndroidAppID(c.project);
    if (android && target.front && !target.front->empty() &&
        !c.app_id.empty() && c.app_id != *target.front) {
      continue;
    }
    c.dds = std::move(d);
    out.push_back(std::move(c));
  }
  return out;
}

void ForgetFlutterCachesForTest() {
  {
    ForwardsCache& f = TheForwards();
    task::MutexLock lock(&f.mu);
    f.kept.clear();
    f.read_at.reset();
  }
  FlutterCaches& c = TheFlutterCaches();
  // Sessions close outside the lock: closing waits for their readers.
  std::map<std::string, std::shared_ptr<FlutterSession>> sessions;
  task::MutexLock lock(&c.mu);
  sessions.swap(c.hover_sessions);
  c.dds.clear();
  c.cwds.clear();
  c.packages.clear();
  c.asleep_until.clear();
  c.background.clear();
  c.class_files.clear();
}

}  // namespace kst::integrations
