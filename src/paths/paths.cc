#include "paths/paths.h"

#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/env.h"
#include "base/fatal.h"
#include "base/file.h"
#include "base/mutex.h"
#include "bridge/registry.h"

namespace kst::paths {
namespace {

std::string Env(const char* name) { return GetEnvText(name); }

// The running executable as the system reports it, before resolving links.
std::string ExecutablePath() {
#if defined(__APPLE__)
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string buf(size, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return {};
  buf.resize(buf.find('\0'));
  return buf;
#else
  std::string buf(PATH_MAX, '\0');
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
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
      if (char* real = realpath(l.self.c_str(), nullptr)) {
        l.self = real;
        free(real);
      }
    }
    l.root = Env("KESTRINE_ROOT");
    if (l.root.empty()) l.root = FindPackageRoot(l.self);
    return l;
  }();
  return located;
}

}  // namespace

std::string UserHome() {
  std::string home = Env("HOME");
  if (!home.empty()) return home;
  std::vector<char> buf(16384);
  passwd pw;
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 &&
      found != nullptr && found->pw_dir != nullptr) {
    return found->pw_dir;
  }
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
    pos = dir.find('/', pos + 1);
    path = dir.substr(0, pos);
    if (!path.empty() && mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
      return Failf("mkdir {}: {}", path, std::strerror(errno));
    }
  }
  struct stat st;
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Failf("mkdir {}: {}", dir, std::strerror(ENOTDIR));
  }
  return {};
}

namespace {

// "name (uid n)", or "uid n" for a uid without a name.
std::string Owner(uid_t uid) {
  std::vector<char> buf(16384);
  passwd pw;
  passwd* found = nullptr;
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 &&
      found != nullptr && found->pw_name != nullptr) {
    return fmt::format("{} (uid {})", found->pw_name, uid);
  }
  return fmt::format("uid {}", uid);
}

// An error that refuses a home, carrying HomeRefused.
std::unexpected<Error> Refuse(std::string message) {
  return std::unexpected<Error>(
      Error(std::move(message), std::make_shared<HomeRefused>()));
}

// Whether `uid` stands for owners this user namespace does not map: the
// kernel shows every one of them as its overflow uid (root's / and /home
// under unshare --user, bubblewrap or a rootless container). No process
// inside the namespace can act as such an owner. Outside it, a folder of
// another user of the host would show the same: the namespace cannot tell
// them apart, and whoever built it chose what it shows.
bool IsUnmappedOverflow(uid_t uid) {
#if defined(__linux__)
  const Result<std::string> overflow = ReadFile("/proc/sys/kernel/overflowuid");
  if (!overflow) return false;
  char* end = nullptr;
  const unsigned long value = std::strtoul(overflow->c_str(), &end, 10);
  if (end == overflow->c_str() || value != uid) return false;
  const Result<std::string> map = ReadFile("/proc/self/uid_map");
  return map && !UidMapped(*map, uid);
#else
  (void)uid;
  return false;
#endif
}

// Root and this user (and, in a user namespace, the owners it does not
// map, as root's): the only owners a folder on the way to the home may
// have, since an owner may rename anything inside, sticky or not.
bool Trusted(uid_t uid) {
  return uid == 0 || uid == geteuid() || IsUnmappedOverflow(uid);
}

// The account database is read by enumeration, whose position is shared
// by the whole process.
Mutex accounts_mu;

// The names of the accounts, other than this user's, that the group `gid`
// lets write where it may: the members the group database lists, and the
// accounts whose primary group it is. Sorted, each once.
std::vector<std::string> OtherMembers(gid_t gid, const std::string& me) {
  std::vector<std::string> names;
  std::vector<char> buf(65536);
  group gr;
  group* found = nullptr;
  if (getgrgid_r(gid, &gr, buf.data(), buf.size(), &found) == 0 &&
      found != nullptr && found->gr_mem != nullptr) {
    for (char** m = found->gr_mem; *m != nullptr; ++m) {
      if (me != *m) names.emplace_back(*m);
    }
  }
  {
    MutexLock lock(&accounts_mu);
    setpwent();
#if defined(__GLIBC__)
    std::vector<char> entry(16384);
    passwd pw;
    passwd* next = nullptr;
    while (getpwent_r(&pw, entry.data(), entry.size(), &next) == 0 &&
           next != nullptr) {
#else
    // getpwent's entry is shared too; the lock covers its use.
    while (passwd* next = getpwent()) {
#endif
      if (next->pw_gid == gid && next->pw_uid != geteuid() &&
          next->pw_name != nullptr) {
        names.emplace_back(next->pw_name);
      }
    }
    endpwent();
  }
  std::ranges::sort(names);
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

// "staff (gid 50)", or "gid 50" for a gid without a name.
std::string GroupName(gid_t gid) {
  std::vector<char> buf(65536);
  group gr;
  group* found = nullptr;
  if (getgrgid_r(gid, &gr, buf.data(), buf.size(), &found) == 0 &&
      found != nullptr && found->gr_name != nullptr) {
    return fmt::format("{} (gid {})", found->gr_name, gid);
  }
  return fmt::format("gid {}", gid);
}

// Who besides this user may write to the folder `st` describes, through
// its group or its others bits, as the subject of a sentence; empty when
// nobody may: it is writable by its owner alone, or also by a group of
// this user's own that has no other member (a user-private group: its gid
// is this user's primary one, the group database lists nobody else in it,
// and no other account has it as its primary group), as a umask of 002
// leaves the folders of such a user.
std::string OthersWhoMayWrite(const struct stat& st) {
  if ((st.st_mode & S_IWOTH) != 0) return "every user";
  if ((st.st_mode & S_IWGRP) == 0) return {};
  std::vector<char> buf(16384);
  passwd pw;
  passwd* me = nullptr;
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &me) != 0 ||
      me == nullptr || me->pw_gid != st.st_gid) {
    return fmt::format("its group {}, which is not your own group,",
                       GroupName(st.st_gid));
  }
  const std::vector<std::string> others =
      OtherMembers(st.st_gid, me->pw_name != nullptr ? me->pw_name : "");
  if (others.empty()) return {};
  constexpr size_t kNamed = 3;
  std::string names;
  for (size_t i = 0; i < others.size() && i < kNamed; ++i) {
    if (i > 0) names += ", ";
    names += others[i];
  }
  if (others.size() > kNamed) {
    names += fmt::format(" and {} more", others.size() - kNamed);
  }
  return fmt::format("its group {}, which has members besides you ({}),",
                     GroupName(st.st_gid), names);
}

// How many symbolic links the walk follows before it gives up, as the
// system does.
constexpr int kMaxLinks = 40;

// Holds every folder the system passes through to reach `home` (each
// ancestor up to /, through symbolic links as the system follows them)
// to what keeps the home where it is: the folder belongs to root or to
// this user, and nobody else may write to it unless it is sticky (as /tmp
// is: there only an entry's owner, the folder's owner or root may rename
// an entry, and each entry on the way is held to the same owners). A link
// on the way must belong to them too, or its owner could point it
// elsewhere. The home itself is SecureHome's to judge. A path that ends
// before the home is no refusal: whoever makes the home reports it.
Status SecureWay(const std::string& home) {
  std::string given = home;
  if (!given.starts_with('/')) {
    std::vector<char> cwd(PATH_MAX);
    if (getcwd(cwd.data(), cwd.size()) == nullptr) {
      return Failf("the kestrine home {}: getcwd: {}", home,
                   std::strerror(errno));
    }
    given = std::string(cwd.data()) + "/" + given;
  }
  // The parts still to walk, the next one last.
  std::vector<std::string> rest;
  auto push = [&rest](std::string_view path) {
    std::vector<std::string> parts;
    for (size_t start = 0; start <= path.size();) {
      size_t end = path.find('/', start);
      if (end == std::string_view::npos) end = path.size();
      const std::string_view part = path.substr(start, end - start);
      if (!part.empty() && part != ".") parts.emplace_back(part);
      start = end + 1;
    }
    rest.insert(rest.end(), parts.rbegin(), parts.rend());
  };
  push(given);
  std::string at = "/";  // a folder that has passed
  auto refuse_folder = [&home](const std::string& dir,
                               const struct stat& st) -> Status {
    if (!Trusted(st.st_uid)) {
      return Refuse(fmt::format(
          "the kestrine home {} lies inside {}, which belongs to {}: "
          "refusing to use it",
          home, dir, Owner(st.st_uid)));
    }
    if ((st.st_mode & S_ISVTX) != 0) return {};
    if (const std::string who = OthersWhoMayWrite(st); !who.empty()) {
      return Refuse(fmt::format(
          "{} may write to {} (mode {:04o}) and so replace the kestrine "
          "home {} inside it: refusing to use it",
          who, dir, st.st_mode & 07777, home));
    }
    return {};
  };
  struct stat st;
  if (lstat("/", &st) != 0) return {};
  if (Status ok = refuse_folder("/", st); !ok) return ok;
  int links = 0;
  while (!rest.empty()) {
    const std::string part = std::move(rest.back());
    rest.pop_back();
    if (part == "..") {
      at = Dir(at);
      continue;
    }
    const std::string next = at == "/" ? "/" + part : at + "/" + part;
    if (lstat(next.c_str(), &st) != 0) return {};
    if (S_ISLNK(st.st_mode)) {
      if (!Trusted(st.st_uid)) {
        return Refuse(fmt::format(
            "the kestrine home {} is reached through the link {}, which "
            "belongs to {}: refusing to use it",
            home, next, Owner(st.st_uid)));
      }
      if (++links > kMaxLinks) {
        return Refuse(fmt::format("the kestrine home {}: {}", home,
                                  std::strerror(ELOOP)));
      }
      std::vector<char> target(PATH_MAX + 1);
      const ssize_t n = readlink(next.c_str(), target.data(), PATH_MAX);
      if (n <= 0) return {};
      const std::string_view to(target.data(), static_cast<size_t>(n));
      if (to.starts_with('/')) at = "/";
      push(to);
      continue;
    }
    if (!S_ISDIR(st.st_mode)) return {};
    // The home's own folder is judged by SecureHome.
    if (rest.empty()) return {};
    if (Status ok = refuse_folder(next, st); !ok) return ok;
    at = next;
  }
  return {};
}

}  // namespace

bool UidMapped(std::string_view uid_map, uint32_t uid) {
  // Lines of "inside outside count", blank-separated.
  size_t at = 0;
  while (at < uid_map.size()) {
    size_t end = uid_map.find('\n', at);
    if (end == std::string_view::npos) end = uid_map.size();
    const std::string line(uid_map.substr(at, end - at));
    at = end + 1;
    unsigned long long inside = 0, outside = 0, count = 0;
    char extra = 0;
    if (std::sscanf(line.c_str(), "%llu %llu %llu %c", &inside, &outside,
                    &count, &extra) != 3) {
      continue;
    }
    if (uid >= inside && uid - inside < count) return true;
  }
  return false;
}

Status SecureHome(std::string_view given) {
  // The home holds the user's picks, keys and socket: whoever may write
  // there could put a hub of their own in front of this user's commands,
  // or read what the hub keeps. So could whoever may rename it, or a
  // folder on its way, and put another in its place.
  const std::string home(given);
  struct stat st;
  // A home not made yet is judged by the folders on its way, before
  // anything is made there.
  if (stat(home.c_str(), &st) != 0) return SecureWay(home);
  if (!S_ISDIR(st.st_mode)) return {};
  if (Status way = SecureWay(home); !way) return way;
  if (st.st_uid != geteuid()) {
    return Refuse(fmt::format(
        "the kestrine home {} belongs to {}, not to you: refusing to use it",
        home, Owner(st.st_uid)));
  }
  if ((st.st_mode & S_ISVTX) == 0 && (st.st_mode & 077) != 0) {
    // Made private as a new home is, on the folder itself, never on
    // whatever may have taken its place since.
    const int fd = open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
      struct stat now;
      if (fstat(fd, &now) == 0 && now.st_uid == geteuid() &&
          fchmod(fd, now.st_mode & 07700) == 0) {
        st.st_mode = now.st_mode & 07700;
      }
      close(fd);
    }
  }
  if (const std::string who = OthersWhoMayWrite(st); !who.empty()) {
    return Refuse(fmt::format(
        "{} may write to the kestrine home {} (mode {:04o}): refusing to use "
        "it",
        who, home, st.st_mode & 07777));
  }
  return {};
}

Status MakeHome() { return MakeHome(Home()); }

Status MakeHome(std::string_view home) {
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
  if (p.size() > h.size() && p.starts_with(h) && p[h.size()] == '/') {
    return "~" + std::string(p.substr(h.size()));
  }
  return std::string(p);
}

std::unique_ptr<RE2> RunsKst(std::string_view suffix) {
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
  return Clean(p.substr(0, slash + 1));
}

std::string LastElement(std::string_view p) {
  const size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

}  // namespace kst::paths
