#include "paths/accounts.h"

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

// Adds to `listed` the members that every entry of the group database
// with `gid` lists; fails when the database cannot be read to its end.
Status EnumerateGroups(gid_t gid, std::vector<std::string>& listed) {
  MutexLock lock(&enumeration_mu);
  setgrent();
  Status read;
  std::vector<char> buffer;
  for (;;) {
#if defined(__GLIBC__)
    group gr;
    Result<group*> next = LookUpAccount<group>(
        "getgrent_r", buffer, [&gr](char* b, size_t n, group** out) {
          return getgrent_r(&gr, b, n, out);
        });
    if (!next) {
      read = std::unexpected(std::move(next.error()));
      break;
    }
    if (*next == nullptr) break;
    const group& entry = **next;
#else
    // getgrent's entry is shared too; the lock covers its use.
    const group* found = getgrent();
    if (found == nullptr) break;
    const group& entry = *found;
#endif
    if (entry.gr_gid == gid) AddListed(entry, listed);
  }
  endgrent();
  return read;
}

// Adds to `primary` the accounts whose primary group is `gid`; fails when
// the database cannot be read to its end.
Status EnumerateUsers(gid_t gid, std::vector<Account>& primary) {
  MutexLock lock(&enumeration_mu);
  setpwent();
  Status read;
  std::vector<char> buffer;
  for (;;) {
#if defined(__GLIBC__)
    passwd pw;
    Result<passwd*> next = LookUpAccount<passwd>(
        "getpwent_r", buffer, [&pw](char* b, size_t n, passwd** out) {
          return getpwent_r(&pw, b, n, out);
        });
    if (!next) {
      read = std::unexpected(std::move(next.error()));
      break;
    }
    if (*next == nullptr) break;
    const passwd& entry = **next;
#else
    const passwd* found = getpwent();
    if (found == nullptr) break;
    const passwd& entry = *found;
#endif
    if (entry.pw_gid == gid) primary.push_back(AccountFrom(entry));
  }
  endpwent();
  return read;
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

Result<std::optional<std::string>> GroupNameOf(gid_t gid) {
  std::vector<char> buffer;
  group gr;
  Result<group*> found = LookUpAccount<group>(
      "getgrgid_r", buffer, [&gr, gid](char* b, size_t n, group** out) {
        return getgrgid_r(gid, &gr, b, n, out);
      });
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
  Result<group*> found = LookUpAccount<group>(
      "getgrgid_r", buffer, [&gr, gid](char* b, size_t n, group** out) {
        return getgrgid_r(gid, &gr, b, n, out);
      });
  if (!found) return std::unexpected(std::move(found.error()));
  if (*found != nullptr) AddListed(**found, members.listed);
  if (Status read = EnumerateGroups(gid, members.listed); !read) {
    return std::unexpected(std::move(read.error()));
  }
  if (Status read = EnumerateUsers(gid, members.primary); !read) {
    return std::unexpected(std::move(read.error()));
  }
  std::ranges::sort(members.listed);
  const auto [first, last] = std::ranges::unique(members.listed);
  members.listed.erase(first, last);
  return members;
}

}  // namespace kst::paths
