// For a test that needs root (to give a folder to another user, to run a
// program as one) on a machine where the tests may run as a plain user:
// there the same test runs again as root of a user namespace of its own,
// so that CI on such a machine runs it too.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testkit/skip.h"

namespace kst::testkit {

// Where the running test runs.
struct AsRoot {
  // It ran in a child and its outcome is reported; the caller returns.
  bool ran_elsewhere = false;
  // Why it can run as root nowhere: the caller skips (KST_SKIP).
  std::string cannot;
  // What the child said when it failed: the caller fails with it.
  std::string failed;
};

// As root: nothing, and the test goes on here. As a plain user: runs this
// test's program again, for the test `name` ("Suite.Test") alone, through
// `unshare --user --map-root-user --map-users --map-groups`: a user
// namespace whose root is this user and whose ids 1 to 65533 are the
// user's subordinate ones (/etc/subuid, /etc/subgid, through newuidmap),
// where the test may chown, become made-up users and make mount
// namespaces. The kernel's overflow id (65534, nobody) stays unmapped: a
// folder of an owner outside the namespace shows as it. Blocks until the
// child ends; what it printed is printed here when it passed, is `failed`
// when it failed, and its skip's cause is `cannot`. Where no such
// namespace can be made (no uidmap, no subordinate ids, no user
// namespaces), `cannot` says why.
AsRoot RunAsRoot(const std::string& name);

// How many subordinate ids useradd gives each new user.
inline constexpr unsigned long kSubordinateIds = 65536;

// The first id of a range of at least `count` ids that a subordinate-id
// file (/etc/subuid or /etc/subgid, its text `file`) gives the user
// `user` (its name), or `uid`; none when it gives none so large.
std::optional<unsigned long> SubordinateRange(std::string_view file,
                                              const std::string& user,
                                              uid_t uid, unsigned long count);

// The command that gives `user` `count` subordinate uids and as many
// gids, a range that neither file (their texts) gives anyone yet, from
// where useradd starts them on: what RunAsRoot's skip offers, with
// kSubordinateIds or more.
std::string AddSubordinateIds(std::string_view subuid, std::string_view subgid,
                              const std::string& user, unsigned long count);

// Runs `argv` (unshare's words, then a program) to its end to learn
// whether the namespace can be made: empty when the program ran and
// succeeded, else what the run said. A failed unshare of util-linux 2.38
// leaves behind the helper it forked to write the id maps, holding the
// run's output open for good: the probe ends with the program it ran, and
// takes whatever of its process group is left (within `limit` in all).
std::string NamespaceProbe(std::vector<std::string> argv,
                           std::chrono::milliseconds limit);

}  // namespace kst::testkit

// The first line of a test that needs root: see RunAsRoot.
#define KST_AS_ROOT()                                                      \
  do {                                                                     \
    const ::testing::TestInfo* kst_test_ =                                 \
        ::testing::UnitTest::GetInstance()->current_test_info();           \
    const ::kst::testkit::AsRoot kst_as_root_ = ::kst::testkit::RunAsRoot( \
        ::std::string(kst_test_->test_suite_name()) + "." +                \
        kst_test_->name());                                                \
    if (!kst_as_root_.cannot.empty()) KST_SKIP(kst_as_root_.cannot);       \
    if (!kst_as_root_.failed.empty()) FAIL() << kst_as_root_.failed;       \
    if (kst_as_root_.ran_elsewhere) return;                                \
  } while (false)
