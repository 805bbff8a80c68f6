// Accounts a test makes up, to run kst as a plain user of a known kind (a
// user-private group, a group shared with others) on any machine: the
// machine's own account database with the test's users and groups added,
// seen only by the programs the test starts through As(), which run in a
// mount namespace of their own where the two files are bound over
// /etc/passwd and /etc/group. Nothing of the machine's changes.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "testkit/testkit.h"

namespace kst::testkit {

class MadeUpAccounts {
 public:
  struct User {
    std::string name;
    uid_t uid;
    gid_t gid;          // its primary group
    std::string gecos;  // the entry's comment field
  };
  struct Group {
    std::string name;
    gid_t gid;
    std::vector<std::string> members;  // as the group database lists them
  };

  // Writes the two files. Needs root, util-linux's unshare and setpriv,
  // and a kernel that lets root make a mount namespace (a container may
  // not): Unavailable() says which is missing.
  MadeUpAccounts(const std::vector<User>& users,
                 const std::vector<Group>& groups);
  MadeUpAccounts(const MadeUpAccounts&) = delete;
  MadeUpAccounts& operator=(const MadeUpAccounts&) = delete;

  // Why accounts cannot be made up here; empty when they can.
  const std::string& Unavailable() const { return unavailable_; }

  // The program and its words that run whatever words follow them as the
  // made-up user `name`, with the groups the made-up database gives it.
  std::vector<std::string> As(const std::string& name) const;

  // The build's kst where every made-up user may run it: a checkout only
  // its owner may enter is closed to them (and so to the hub kst starts).
  const std::string& Kst() const { return kst_; }

  // Runs `args` (a program and its words) as `name` to its end, with the
  // environment changes of KstOptions (`options.program` is not used) and
  // the sanitizers' options rewritten for another user
  // (SanitizerOptionsForAnotherUser), so that a report reaches its
  // standard error.
  ProcessResult Run(const std::string& name, std::vector<std::string> args,
                    const KstOptions& options = {}) const;
  // The same as the user `uid` of the primary group `gid` and no other,
  // which the made-up database need not list: an account the database has
  // no entry for, as a container may run a program as.
  ProcessResult Run(uid_t uid, gid_t gid, std::vector<std::string> args,
                    const KstOptions& options = {}) const;

 private:
  // The words that run `then` (a program and its words) in a mount
  // namespace of its own with the made-up database bound.
  std::vector<std::string> Bound(std::vector<std::string> then) const;
  ProcessResult RunWords(std::vector<std::string> words,
                         std::vector<std::string> args,
                         const KstOptions& options) const;

  TempDir dir_;
  // Readable by all: the copy of kst and the sanitizers' files.
  TempDir shared_;
  std::string kst_;
  EnvChanges sanitizer_env_;
  std::vector<User> users_;
  std::string unshare_, setpriv_;
  std::string unavailable_;
};

}  // namespace kst::testkit
