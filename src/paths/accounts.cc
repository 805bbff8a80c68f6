#include "paths/accounts.h"

#include <fmt/format.h>
#include <grp.h>
#include <pwd.h>

#include <algorithm>

#include "base/mutex.h"

namespace kst::paths {
namespace {

// The databases are enumerated from a position the whole process shares.
Mutex enumeration_mu;

Account AccountFrom(const passwd& pw) {
  return Account{pw.pw_name != nullptr ? pw.pw_name : "", pw.pw_uid, pw.pw_gid,
                 pw.pw_dir != nullptr ? pw.pw_dir : ""};
}

void AddListed(const group& gr, std::vector<std::string>& names) {
  if (gr.gr_mem == nullptr) return;
  for (char** m = gr.gr_mem; *m != nullptr; ++m) names.emplace_back(*m);
}

// One of the two databases as it is enumerated: what its calls are named
// in an error, and the calls that rewind it, read its next entry (through
// the buffer given, where the C library has such a call) and end it.
template <typename Entry>
struct Database {
  const char* what;
  void (*rewind)();
  void (*done)();
#if defined(__GLIBC__)
  int (*next)(Entry*, char*, size_t, Entry**);
#else
  // The entry is shared by the whole process; the lock covers its use.
  Entry* (*next)();
#endif
};

// Calls `each` with every entry of `db`, in its order; fails when the
// database cannot be read to its end.
template <typename Entry, typename Each>
Status Enumerate(const Database<Entry>& db, Each each) {
  MutexLock lock(&enumeration_mu);
  db.rewind();
  Status read;
  std::vector<char> buffer;
  for (;;) {
#if defined(__GLIBC__)
    Entry storage;
    Result<Entry*> next = LookUpAccount<Entry>(
        db.what, buffer, [&db, &storage](char* b, size_t n, Entry** out) {
          return db.next(&storage, b, n, out);
        });
    if (!next) {
      read = std::unexpected(std::move(next.error()));
      break;
    }
    const Entry* entry = *next;
#else
    const Entry* entry = db.next();
#endif
    if (entry == nullptr) break;
    each(*entry);
  }
  db.done();
  return read;
}

// The entry of the group `gid`, in `storage` and `buffer`; nullptr when
// there is none.
Result<group*> GroupEntry(gid_t gid, group& storage,
                          std::vector<char>& buffer) {
  return LookUpAccount<group>("getgrgid_r", buffer,
                              [&storage, gid](char* b, size_t n, group** out) {
                                return getgrgid_r(gid, &storage, b, n, out);
                              });
}

}  // namespace

Result<std::optional<Account>> AccountOf(uid_t uid) {
  std::vector<char> buffer;
  passwd pw;
  Result<passwd*> found = LookUpAccount<passwd>(
      "getpwuid_r", buffer, [&pw, uid](char* b, size_t n, passwd** out) {
        return getpwuid_r(uid, &pw, b, n, out);
      });
  if (!found) return std::unexpected(std::move(found.error()));
  if (*found == nullptr) return std::nullopt;
  return AccountFrom(**found);
}

std::string NameAndUid(uid_t uid) {
  const Result<std::optional<Account>> account = AccountOf(uid);
  if (account && *account && !(*account)->name.empty()) {
    return fmt::format("{} (uid {})", (*account)->name, uid);
  }
  return fmt::format("uid {}", uid);
}

Result<std::optional<std::string>> GroupNameOf(gid_t gid) {
  std::vector<char> buffer;
  group gr;
  const Result<group*> found = GroupEntry(gid, gr, buffer);
  if (!found) return std::unexpected(std::move(found.error()));
  if (*found == nullptr || (*found)->gr_name == nullptr) return std::nullopt;
  return std::string((*found)->gr_name);
}

Result<GroupMembers> MembersOf(gid_t gid) {
  GroupMembers members;
  // The entry a lookup by gid finds too, for a name service that answers
  // lookups but lists nothing when enumerated.
  std::vector<char> buffer;
  group gr;
  const Result<group*> found = GroupEntry(gid, gr, buffer);
  if (!found) return std::unexpected(std::move(found.error()));
  if (*found != nullptr) AddListed(**found, members.listed);
#if defined(__GLIBC__)
  const Database<group> groups{"getgrent_r", setgrent, endgrent, getgrent_r};
  const Database<passwd> users{"getpwent_r", setpwent, endpwent, getpwent_r};
#else
  const Database<group> groups{"getgrent", setgrent, endgrent, getgrent};
  const Database<passwd> users{"getpwent", setpwent, endpwent, getpwent};
#endif
  if (Status read = Enumerate(groups,
                              [&](const group& entry) {
                                if (entry.gr_gid == gid) {
                                  AddListed(entry, members.listed);
                                }
                              });
      !read) {
    return std::unexpected(std::move(read.error()));
  }
  if (Status read = Enumerate(users,
                              [&](const passwd& entry) {
                                if (entry.pw_gid == gid) {
                                  members.primary.push_back(AccountFrom(entry));
                                }
                              });
      !read) {
    return std::unexpected(std::move(read.error()));
  }
  std::ranges::sort(members.listed);
  const auto [first, last] = std::ranges::unique(members.listed);
  members.listed.erase(first, last);
  return members;
}

}  // namespace kst::paths
