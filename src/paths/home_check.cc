// The home check: whether anyone but the user (and root) could put another
// home in place of the user's, and if so, a refusal that says who and what
// to do about it.
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/file.h"
#include "base/shell_word.h"
#include "paths/accounts.h"
#include "paths/folder_acl.h"
#include "paths/paths.h"

namespace kst::paths {
namespace {

// What every refusal offers, and all it offers when nothing the user may
// run would make the home safe: another home, outside the folder `refused`
// (a home inside it is refused again). A variable set in one shell reaches
// neither the agents started elsewhere nor the browser, which starts its
// host with the desktop session's environment: it belongs in the login
// profile, and the browser gets it from the host script, which `kst
// install` writes with the home it ran with.
std::string AnotherHome(std::string_view refused) {
  return fmt::format(
      "use another home outside {}: KESTRINE_HOME=<a folder only you may "
      "write> in your login profile, where your agents see it too, and kst "
      "install with it for the browser",
      refused);
}

// "staff (gid 50)", or "gid 50" for a gid without a name.
std::string GroupName(gid_t gid) {
  const Result<std::optional<std::string>> name = GroupNameOf(gid);
  if (name && *name) return fmt::format("{} (gid {})", **name, gid);
  return fmt::format("gid {}", gid);
}

// The user or group as setfacl names it: its name, else its number.
std::string UserQualifier(uid_t uid) {
  const Result<std::optional<Account>> account = AccountOf(uid);
  if (account && *account && !(*account)->name.empty()) {
    return (*account)->name;
  }
  return std::to_string(uid);
}
std::string GroupQualifier(gid_t gid) {
  const Result<std::optional<std::string>> name = GroupNameOf(gid);
  return name && *name ? **name : std::to_string(gid);
}

// An error that refuses a home, carrying HomeRefused: what is wrong, then
// what the user may do about it.
std::unexpected<Error> Refuse(std::string_view what, std::string_view remedy) {
  return std::unexpected<Error>(
      Error(fmt::format("{}: refusing to use it; {}", what, remedy),
            std::make_shared<HomeRefused>()));
}

// Whether `uid` stands for owners this user namespace does not map, read
// from the kernel's files (IsUnmappedOverflow).
bool ShowsUnmappedOwners(uid_t uid) {
#if defined(__linux__)
  const Result<std::string> overflow = ReadFile("/proc/sys/kernel/overflowuid");
  const Result<std::string> map = ReadFile("/proc/self/uid_map");
  return overflow && map && IsUnmappedOverflow(*overflow, *map, uid);
#else
  (void)uid;
  return false;
#endif
}

// Root and this user (and, in a user namespace, the owners it does not
// map, as root's): the only owners a folder on the way to the home may
// have, since an owner may rename anything inside, sticky or not.
bool Trusted(uid_t uid) {
  return uid == 0 || uid == geteuid() || ShowsUnmappedOwners(uid);
}

// Whether this process is in the group `gid`.
bool InGroup(gid_t gid) {
  if (getegid() == gid) return true;
  const int n = getgroups(0, nullptr);
  if (n <= 0) return false;
  std::vector<gid_t> groups(static_cast<size_t>(n));
  const int got = getgroups(n, groups.data());
  groups.resize(got < 0 ? 0 : static_cast<size_t>(got));
  return std::ranges::find(groups, gid) != groups.end();
}

// The first names of `names`, and how many more there are.
std::string FirstNames(const std::vector<std::string>& names) {
  constexpr size_t kNamed = 3;
  std::string text;
  for (size_t i = 0; i < names.size() && i < kNamed; ++i) {
    if (i > 0) text += ", ";
    text += names[i];
  }
  if (names.size() > kNamed) {
    text += fmt::format(" and {} more", names.size() - kNamed);
  }
  return text;
}

// How the group `gid`, which may write to a folder, is named as one who
// may ("<article><name> (gid <n>), which ...,"); empty when it counts as
// nobody else: it is this user's primary group, no entry of the group
// database with its gid lists anyone else, and no other account has it as
// its primary group (a user-private group, as a umask of 002 leaves the
// folders of such a user). When the account database cannot tell, it is
// named as such.
std::string GroupWho(gid_t gid, std::string_view article) {
  const std::string group = fmt::format("{}{}", article, GroupName(gid));
  auto cannot_tell = [&group](std::string_view why) {
    return fmt::format(
        "{}, whose members the account database cannot tell ({}),", group, why);
  };
  const uid_t my_uid = geteuid();
  const Result<std::optional<Account>> me = AccountOf(my_uid);
  if (!me) return cannot_tell(me.error().message());
  if (!*me) {
    return cannot_tell(fmt::format("it has no entry for you, uid {}", my_uid));
  }
  const bool primary = (*me)->gid == gid;
  const Result<GroupMembers> members = MembersOf(gid);
  if (!members) {
    if (primary) return cannot_tell(members.error().message());
    return fmt::format("{}, which is not your {} group,", group,
                       InGroup(gid) ? "primary" : "own");
  }
  std::vector<std::string> others;
  bool listed = false;
  for (const std::string& name : members->listed) {
    if (name == (*me)->name) {
      listed = true;
    } else {
      others.push_back(name);
    }
  }
  for (const Account& account : members->primary) {
    if (account.uid == my_uid) continue;
    others.push_back(account.name.empty() ? fmt::format("uid {}", account.uid)
                                          : account.name);
  }
  std::ranges::sort(others);
  const auto [first, last] = std::ranges::unique(others);
  others.erase(first, last);
  if (primary) {
    if (others.empty()) return {};
    return fmt::format("{}, which has members besides you ({}),", group,
                       FirstNames(others));
  }
  if (!listed && !InGroup(gid)) {
    return fmt::format("{}, which is not your own group,", group);
  }
  if (others.empty()) {
    return fmt::format("{}, which is not your primary group,", group);
  }
  return fmt::format("{}, which you share with {},", group, FirstNames(others));
}

// Who besides this user (and root) may write to a folder.
struct Writers {
  // Each of them as the subject of a sentence.
  std::vector<std::string> who;
  // Through the others bits.
  bool everyone = false;
  // Through the group bits (the mask, on a folder with an access list):
  // the owning group, as GroupWho names it.
  bool group = false;
  // The entries of its access list that let others write, as setfacl
  // names them ("u:bob", "g:staff").
  std::vector<std::string> acl_entries;
  // Its access list could not be read: whoever it names may write.
  bool unknown = false;
};

// Who besides this user (and root) may write to the folder at `path`, which
// `st` describes: every user through its others bits; its group when
// GroupWho names it; and where it has an access list, each user that list
// lets write other than root and this user, and each group it lets write
// that GroupWho names (or that a user namespace does not map).
Writers WritersOf(const std::string& path, const struct stat& st) {
  Writers w;
  if ((st.st_mode & S_IWOTH) != 0) {
    w.everyone = true;
    w.who.emplace_back("every user");
  }
  const Result<FolderAcl> acl = ReadFolderAcl(path);
  if (!acl) {
    w.unknown = true;
    w.who.push_back(fmt::format(
        "whoever its access control list names (it cannot be read: {})",
        acl.error().message()));
  }
  const bool group_writes =
      acl && acl->extended ? acl->group_writes : (st.st_mode & S_IWGRP) != 0;
  if (group_writes) {
    if (std::string who = GroupWho(st.st_gid, "its group "); !who.empty()) {
      w.group = true;
      w.who.push_back(std::move(who));
    }
  }
  if (!acl) return w;
  // Inside a user namespace an entry for a user or group it does not map
  // reads as id -1, which setfacl cannot name there: chmod g-w, which sets
  // the mask, takes its write away all the same.
  constexpr uid_t kUnmappedUid = static_cast<uid_t>(-1);
  constexpr gid_t kUnmappedGid = static_cast<gid_t>(-1);
  for (const uid_t uid : acl->users) {
    // Root and this user, but not the overflow uid that stands for owners
    // a user namespace does not map: an entry is never root's /.
    if (uid == 0 || uid == geteuid()) continue;
    if (uid == kUnmappedUid) {
      w.group = true;
      w.who.emplace_back(
          "a user this user namespace does not map, through its access "
          "control list,");
      continue;
    }
    w.who.push_back(fmt::format("the user {}, through its access control list,",
                                NameAndUid(uid)));
    w.acl_entries.push_back("u:" + UserQualifier(uid));
  }
  for (const gid_t gid : acl->groups) {
    if (gid == kUnmappedGid) {
      w.group = true;
      w.who.emplace_back(
          "a group this user namespace does not map, through its access "
          "control list,");
      continue;
    }
    const std::string who = GroupWho(gid, "the group ");
    if (who.empty()) continue;
    w.who.push_back(who + " through its access control list,");
    w.acl_entries.push_back("g:" + GroupQualifier(gid));
  }
  return w;
}

// The subject of the sentence that says who may write: "every user" says
// it all; else each of them.
std::string Subject(const Writers& w) {
  if (w.everyone) return "every user";
  std::string text;
  for (size_t i = 0; i < w.who.size(); ++i) {
    if (i > 0) text += " and ";
    text += w.who[i];
  }
  return text;
}

// What the user may do so that only they (and root) may write to the
// folder at `path`, of the owner `owner`: the commands that take the
// others' write away (run by the user when the folder is theirs, asked of
// root when it is root's), or another home.
std::string Remedy(const std::string& path, uid_t owner, const Writers& w) {
  std::vector<std::string> commands;
  if (!w.unknown) {
    const std::string bits =
        std::string(w.group ? "g" : "") + (w.everyone ? "o" : "");
    if (!bits.empty()) {
      commands.push_back(fmt::format("chmod {}-w {}", bits, ShellWord(path)));
    }
    if (!w.acl_entries.empty()) {
      commands.push_back(fmt::format(
          "setfacl -x {} {}",
          ShellWord(fmt::format("{}", fmt::join(w.acl_entries, ","))),
          ShellWord(path)));
    }
  }
  if (commands.empty()) return AnotherHome(path);
  const std::string run = fmt::format("{}", fmt::join(commands, " and "));
  if (owner == geteuid()) {
    return fmt::format("run {}, or {}", run, AnotherHome(path));
  }
  if (owner == 0) {
    return fmt::format("ask root to run {}, or {}", run, AnotherHome(path));
  }
  return AnotherHome(path);
}

// How many symbolic links the walk follows before it gives up, as the
// system does.
constexpr int kMaxLinks = 40;

// Holds every folder the system passes through to reach `home` (each
// ancestor up to /, through symbolic links as the system follows them)
// to what keeps the home where it is: the folder belongs to root or to
// this user, and nobody else may write to it (WritersOf) unless it is
// sticky (as /tmp is: there only an entry's owner, the folder's owner or
// root may rename an entry, and each entry on the way is held to the same
// owners). A link on the way must belong to them too, or its owner could
// point it elsewhere. The home itself is SecureHome's to judge. A path
// that ends before the home is no refusal: whoever makes the home reports
// it.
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
      return Refuse(
          fmt::format(
              "the kestrine home {} lies inside {}, which belongs to {}", home,
              dir, NameAndUid(st.st_uid)),
          AnotherHome(dir));
    }
    if ((st.st_mode & S_ISVTX) != 0) return {};
    if (const Writers w = WritersOf(dir, st); !w.who.empty()) {
      return Refuse(fmt::format("{} may write to {} (mode {:04o}) and so "
                                "replace the kestrine home {} inside it",
                                Subject(w), dir, st.st_mode & 07777, home),
                    Remedy(dir, st.st_uid, w));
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
        return Refuse(fmt::format("the kestrine home {} is reached through "
                                  "the link {}, which belongs to {}",
                                  home, next, NameAndUid(st.st_uid)),
                      AnotherHome(next));
      }
      if (++links > kMaxLinks) {
        return Refuse(
            fmt::format("the kestrine home {}: {}", home, std::strerror(ELOOP)),
            AnotherHome(home));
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

// Calls `range` with (inside, count) for each line of `uid_map` that reads
// as "inside outside count"; other lines map nothing.
template <class F>
void ForEachRange(std::string_view uid_map, F range) {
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
    range(inside, count);
  }
}

}  // namespace

bool UidMapped(std::string_view uid_map, uint32_t uid) {
  bool mapped = false;
  ForEachRange(uid_map,
               [&](unsigned long long inside, unsigned long long count) {
                 if (uid >= inside && uid - inside < count) mapped = true;
               });
  return mapped;
}

bool MapsOneId(std::string_view uid_map) {
  unsigned long long ids = 0;
  ForEachRange(uid_map, [&](unsigned long long, unsigned long long count) {
    ids += count;
  });
  return ids == 1;
}

bool IsUnmappedOverflow(std::string_view overflowuid, std::string_view uid_map,
                        uint32_t uid) {
  // The kernel shows every owner a user namespace does not map as its
  // overflow uid (root's / and /home under unshare --user, bubblewrap or
  // a rootless container), and no process inside the namespace can act as
  // such an owner. Outside it, a folder of another user of the host would
  // show the same: the namespace cannot tell them apart, and whoever built
  // it chose what it shows. Where the map maps the overflow uid (outside
  // any user namespace, where it is nobody's), it is an ordinary user's.
  const std::string text(overflowuid);
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
  if (end == text.c_str() || errno != 0 || text.starts_with('-') ||
      value != uid) {
    return false;
  }
  return !UidMapped(uid_map, uid);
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
    return Refuse(fmt::format("the kestrine home {} belongs to {}, not to you",
                              home, NameAndUid(st.st_uid)),
                  AnotherHome(home));
  }
  if ((st.st_mode & S_ISVTX) == 0 && (st.st_mode & 077) != 0) {
    // Made private as a new home is, on the folder itself, never on
    // whatever may have taken its place since. On a folder with an access
    // list the group bits are its mask: clearing them leaves no entry of
    // the list any right.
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
  if (const Writers w = WritersOf(home, st); !w.who.empty()) {
    return Refuse(fmt::format("{} may write to the kestrine home {} (mode "
                              "{:04o})",
                              Subject(w), home, st.st_mode & 07777),
                  Remedy(home, st.st_uid, w));
  }
  return {};
}

}  // namespace kst::paths
