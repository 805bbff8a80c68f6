// The account database (users and groups, as the C library's name
// services give them) as kst reads it. Every lookup grows its buffer for as
// long as the library says an entry does not fit, and tells a lookup that
// found nothing from one it could not finish: the home check refuses a
// home whose group it cannot tell is the user's alone, and a lookup that
// gave up half-way would read as "nobody else".
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kst::paths {

// The room a lookup starts with, and the most one entry may take: past it
// the lookup fails rather than grow without end.
inline constexpr size_t kAccountEntryStart = size_t{16} << 10;
inline constexpr size_t kAccountEntryMost = size_t{16} << 20;

// Runs `call(buffer, size, &entry)`, one reentrant lookup of the C library
// (getpwuid_r, getgrgid_r, getpwent_r, getgrent_r) answering 0 or an error
// number, with `buffer` doubled while it answers ERANGE (an enumeration
// reads the same entry again then). The entry found; nullptr when there is
// none (0 without an entry, or ENOENT, which also ends an enumeration).
// Fails with "<what>: <reason>" on any other answer, and when the entry
// would need more than kAccountEntryMost. The entry points into `buffer`.
template <typename Entry, typename Call>
Result<Entry*> LookUpAccount(std::string_view what, std::vector<char>& buffer,
                             Call call) {
  if (buffer.size() < kAccountEntryStart) buffer.resize(kAccountEntryStart);
  for (;;) {
    Entry* entry = nullptr;
    const int answer = call(buffer.data(), buffer.size(), &entry);
    if (answer == 0) return entry;
    if (answer == ENOENT) return nullptr;
    if (answer != ERANGE) return Failf("{}: {}", what, std::strerror(answer));
    if (buffer.size() >= kAccountEntryMost) {
      return Failf("{}: an entry larger than {} MiB", what,
                   kAccountEntryMost >> 20);
    }
    buffer.resize(buffer.size() * 2);
  }
}

struct Account {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;  // its primary group
  std::string dir;
};

// The account of `uid`; none when the database has no entry for it.
Result<std::optional<Account>> AccountOf(uid_t uid);

// `uid` as a refusal names it: "name (uid n)", or "uid n" for a uid the
// account database has no name for.
std::string NameAndUid(uid_t uid);

// The name of the group `gid`; none when the database has no entry for it.
Result<std::optional<std::string>> GroupNameOf(gid_t gid);

// Who the group `gid` holds.
struct GroupMembers {
  // The names every entry of the group database with this gid lists: a
  // second entry with the gid (groupadd -o, a second name service) counts
  // as much as the first. Sorted, each once.
  std::vector<std::string> listed;
  // The accounts whose primary group it is, in the database's order.
  std::vector<Account> primary;
};

// Reads the whole group and user databases (enumerating them, under a lock
// of this process's, as their position is the process's own). Fails,
// saying which call, when either cannot be read to its end.
Result<GroupMembers> MembersOf(gid_t gid);

}  // namespace kst::paths
