/*
 * Derives the program's paths from the environment and the running executable, and makes the home
 * folder. Paths under the home are worked out anew at each call through Home and Join, whereas the
 * executable and package root are found once, by Locate, and kept for the life of the process.
 * MakeHome puts MakeDirs between two SecureHome checks, and EnsureHome builds on it. The lexical
 * helpers at the end serve the rest: FindPackageRoot's upward walk ends because Dir finally
 * returns its own argument.
 */
#include "paths/paths.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/env.h"
#include "base/fatal.h"
#include "base/file.h"
#include "bridge/registry.h"
#include "paths/accounts.h"

namespace kst::paths {
namespace {

std::string Env(const char* name) { return GetEnvText(name); }

// The running executable as the system reports it, before resolving links.
std::string ExecutablePath() {
#if defined(__APPLE__)
  // The first call has no room to write, so it only stores the needed size, terminator included;
  // the second fills the buffer, which is then cut at the terminator.
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string buf(size, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return {};
  buf.resize(buf.find('\0'));
  return buf;
#else
  std::string buf(PATH_MAX, '\0');
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
  // readlink cuts a long target without an error, so a result that fills the buffer counts as a
  // failure.
  if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return {};
  buf.resize(static_cast<size_t>(n));
  return buf;
#endif
}

struct Located {
  std::string self;
  std::string root;
};

const Located& Locate() {
  static const Located located = [] {
    Located l;
    l.self = ExecutablePath();
    if (!l.self.empty()) {
      // realpath allocates its result with malloc, hence the free. If it fails, the unresolved
      // path stays.
      if (char* real = realpath(l.self.c_str(), nullptr)) {
        l.self = real;
        free(real);
      }
    }
    l.root = Env("KESTRINE_ROOT");
    // Needs l.self settled first, since the search starts from it.
    if (l.root.empty()) l.root = FindPackageRoot(l.self);
    return l;
  }();
  return located;
}

}  // namespace

std::string UserHome() {
  std::string home = Env("HOME");
  if (!home.empty()) return home;
  const Result<std::optional<Account>> me = AccountOf(getuid());
  if (me && *me) return (*me)->dir;
  return {};
}

std::string Home() {
  std::string home = Env("KESTRINE_HOME");
  if (!home.empty()) return home;
  return Join({UserHome(), ".kestrine"});
}

std::string Shim() { return Join({Home(), "kst"}); }
std::string Socket() { return Join({Home(), "hub.sock"}); }
std::string Shots() { return Join({Home(), "shots"}); }
std::string Snapshots() { return Join({Home(), "snapshots"}); }
std::string HubLog() { return Join({Home(), "hub.log"}); }
std::string KeyFile() { return Join({Home(), "account-key"}); }

Status MakeDirs(const std::string& dir) {
  std::string path;
  size_t pos = 0;
  while (pos != std::string::npos) {
    // Starting at pos + 1 skips a leading slash: "/a/b" gives "/a", then "/a/b" when find returns
    // npos, which also ends the loop.
    pos = dir.find('/', pos + 1);
    path = dir.substr(0, pos);
    if (!path.empty() && mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
      return Failf("mkdir {}: {}", path, std::strerror(errno));
    }
  }
  struct stat st;
  // EEXIST is also what mkdir reports for a plain file, so the final path is tested here; stat
  // follows links, so a link to a directory passes.
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Failf("mkdir {}: {}", dir, std::strerror(ENOTDIR));
  }
  return {};
}

Status MakeHome() { return MakeHome(Home()); }

Status MakeHome(std::string_view home) {
  // A home not made yet can pass this check, so the one after MakeDirs is the first to see the
  // folder itself.
  if (Status way = SecureHome(home); !way) return way;
  if (Status made = MakeDirs(std::string(home)); !made) return made;
  return SecureHome(home);
}

void EnsureHome() { EnsureHome(Home()); }

void EnsureHome(std::string_view home) {
  if (!MakeHome(home)) return;
  (void)MakeDirs(Join({home, "shots"}));
}

std::string Tilde(std::string_view p) {
  const std::string h = UserHome();
  if (p.empty() || h.empty()) return std::string(p);
  if (p == h) return "~";
  // The slash test keeps "/Users/anna/x" from matching the home "/Users/ann".
  if (p.size() > h.size() && p.starts_with(h) && p[h.size()] == '/') {
    return "~" + std::string(p.substr(h.size()));
  }
  return std::string(p);
}

std::unique_ptr<RE2> RunsKst(std::string_view suffix) {
  // The group makes the suffix apply to both alternatives, and as it captures nothing, the
  // suffix's own groups count from 1.
  std::string pattern = "(?:" + RE2::QuoteMeta(Shim()) + "|\\.kestrine/kst)" +
                        std::string(suffix);
  auto re = std::make_unique<RE2>(pattern, RE2::Quiet);
  if (!re->ok()) {
    Fatal("kst: bad shim pattern " + pattern + ": " + re->error());
  }
  return re;
}

const std::string& Self() { return Locate().self; }
const std::string& Root() { return Locate().root; }

std::string ExtensionDir() {
  const std::string& root = Root();
  return root.empty() ? "extension" : Join({root, "extension"});
}

bool IsPackageRoot(const std::string& dir) {
  auto package = ReadFile(Join({dir, "package.json"}));
  if (!package || package->find("\"@qorbit/cli\"") == std::string::npos) {
    return false;
  }
  struct stat st;
  return lstat(Join({dir, "extension", "manifest.json"}).c_str(), &st) == 0;
}

std::string FindPackageRoot(std::string_view self) {
  std::string d = Dir(self);
  while (true) {
    std::string parent = Dir(d);
    // Tested before IsPackageRoot, so neither "/" nor "." is ever examined.
    if (parent == d) return {};
    if (IsPackageRoot(d)) return d;
    d = std::move(parent);
  }
}

void RegisterModule() {
  bridge::Register("paths.js", {
                                   {"HOME", bridge::Value(Home())},
                                   {"KST_SHIM", bridge::Value(Shim())},
                                   {"SOCKET", bridge::Value(Socket())},
                               });
}

std::string Clean(std::string_view p) {
  const bool rooted = p.starts_with('/');
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    std::string_view part = p.substr(start, end - start);
    if (part.empty() || part == ".") {
      // nothing
    } else if (part == "..") {
      // A ".." removes the name before it. With none left, a rooted path drops it and a relative
      // one keeps it: "a/../../b" becomes "../b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

std::string Join(std::initializer_list<std::string_view> parts) {
  std::string joined;
  bool any = false;
  for (std::string_view part : parts) {
    // An empty first part would otherwise leave a leading slash and turn a relative path into a
    // rooted one.
    if (part.empty()) continue;
    if (any) joined += '/';
    joined += part;
    any = true;
  }
  return any ? Clean(joined) : std::string();
}

std::string Dir(std::string_view p) {
  size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash is kept so that "/a" gives "/"; without it the text would be empty and clean to ".".
  return Clean(p.substr(0, slash + 1));
}

std::string LastElement(std::string_view p) {
  const size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

}  // namespace kst::paths
