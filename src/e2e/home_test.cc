// Black-box tests of the home folder's check as a plain user: the real kst
// run as made-up users, in the layouts that leave a home to its user alone
// (user-private groups, a user namespace) and in those that let someone
// else replace it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/subprocess.h"
#include "testkit/as_root.h"
#include "testkit/made_up_accounts.h"
#include "testkit/skip.h"
#include "testkit/testkit.h"

namespace kst::e2e {
namespace {

namespace fs = std::filesystem;
using testkit::MadeUpAccounts;

// ann, cat and eve each have a group of their own name. ann's has no other
// member: a user-private group. dan's primary group is cat's, and eve's
// group lists fay: their own groups are shared. staff holds ann and bob.
constexpr uid_t kAnn = 48101, kBob = 48102, kCat = 48103, kDan = 48104,
                kEve = 48105, kFay = 48106;
constexpr gid_t kStaff = 48110;

MadeUpAccounts Accounts() {
  return MadeUpAccounts({{"kstann", kAnn, kAnn},
                         {"kstbob", kBob, kBob},
                         {"kstcat", kCat, kCat},
                         {"kstdan", kDan, kCat},
                         {"ksteve", kEve, kEve},
                         {"kstfay", kFay, kFay}},
                        {{"kstann", kAnn, {}},
                         {"kstbob", kBob, {}},
                         {"kstcat", kCat, {}},
                         {"ksteve", kEve, {"kstfay"}},
                         {"kstfay", kFay, {}},
                         {"kststaff", kStaff, {"kstann", "kstbob"}}});
}

// Makes `spec` under `root`: "<path> <mode> <uid> <gid>", a folder.
void MakeFolder(const std::string& root, const std::string& spec) {
  std::istringstream words(spec);
  std::string path, mode;
  uid_t uid = 0;
  gid_t gid = 0;
  words >> path >> mode >> uid >> gid;
  const std::string at = root + "/" + path;
  ASSERT_EQ(mkdir(at.c_str(), 0700), 0) << at;
  ASSERT_EQ(chown(at.c_str(), uid, gid), 0) << at;
  // After chown, which clears the set-group-id bit.
  ASSERT_EQ(chmod(at.c_str(), std::stoi(mode, nullptr, 8)), 0) << at;
}

// The environment that makes `home` the kestrine home: through HOME
// (~/.kestrine) when `user_home`, else as KESTRINE_HOME.
testkit::KstOptions HomeOptions(const std::string& home, bool user_home) {
  testkit::KstOptions options;
  if (user_home) {
    options.env = {{"KESTRINE_HOME", std::nullopt},
                   {"HOME", fs::path(home).parent_path().string()}};
  } else {
    options.home = home;
  }
  return options;
}

std::string Replaced(std::string text, const std::string& from,
                     const std::string& to) {
  for (size_t at; (at = text.find(from)) != std::string::npos;) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Each layout as the user it is made for: a home only that user (and root)
// can replace is used (kst status starts a hub there, kst stop ends it);
// one that another user could replace is refused, naming who could, and
// nothing is made in it.
TEST(HomeCheckE2E, AsAPlainUserOnlyHomesOthersCouldReplaceAreRefused) {
  KST_AS_ROOT();
  const MadeUpAccounts accounts = Accounts();
  if (!accounts.Unavailable().empty()) KST_SKIP(accounts.Unavailable());
  struct Case {
    std::string name;
    std::string user;
    std::vector<std::string> make;  // folders under the test's own
    std::string home;               // the kestrine home, under it too
    bool user_home;                 // reached as ~/.kestrine
    std::string want;  // the refusal, <t> for the test's folder; "": used
  };
  const std::string ann = std::to_string(kAnn);
  const std::string cat = std::to_string(kCat);
  const std::string eve = std::to_string(kEve);
  const std::string bob = std::to_string(kBob);
  const std::string staff = std::to_string(kStaff);
  const Case cases[] = {
      {"a home its user-private group may write (0775)",
       "kstann",
       {"ann 0775 " + ann + " " + ann},
       "ann/.kestrine",
       true,
       ""},
      {"the same, set-group-id (2775)",
       "kstann",
       {"ann 2775 " + ann + " " + ann},
       "ann/.kestrine",
       true,
       ""},
      {"KESTRINE_HOME in a folder of the user's that a umask of 002 made",
       "kstann",
       {"ann 0700 " + ann + " " + ann, "ann/work 0775 " + ann + " " + ann},
       "ann/work/kestrine",
       false,
       ""},
      {"a folder of root's that the user-private group may write",
       "kstann",
       {"srv 0775 0 " + ann},
       "srv/kestrine",
       false,
       ""},
      {"its own group, which another account has as its primary one",
       "kstcat",
       {"cat 0775 " + cat + " " + cat},
       "cat/.kestrine",
       true,
       "its group kstcat (gid " + cat +
           "), which has members besides you (kstdan), may write to <t>/cat "
           "(mode 0775) and so replace the kestrine home <t>/cat/.kestrine "
           "inside it: refusing to use it"},
      {"its own group, which the group database gives another member",
       "ksteve",
       {"eve 2775 " + eve + " " + eve},
       "eve/.kestrine",
       true,
       "its group ksteve (gid " + eve +
           "), which has members besides you (kstfay), may write to <t>/eve "
           "(mode 2775) and so replace the kestrine home <t>/eve/.kestrine "
           "inside it: refusing to use it"},
      {"a group that is not the user's own",
       "kstann",
       {"ann 0775 " + ann + " " + staff},
       "ann/.kestrine",
       true,
       "its group kststaff (gid " + staff +
           "), which is not your own group, may write to <t>/ann (mode 0775) "
           "and so replace the kestrine home <t>/ann/.kestrine inside it: "
           "refusing to use it"},
      {"a folder every user may write",
       "kstann",
       {"open 0777 0 0"},
       "open/kestrine",
       false,
       "every user may write to <t>/open (mode 0777) and so replace the "
       "kestrine home <t>/open/kestrine inside it: refusing to use it"},
      {"a sticky folder of another user",
       "kstann",
       {"tmp 1777 " + bob + " " + bob},
       "tmp/kestrine",
       false,
       "the kestrine home <t>/tmp/kestrine lies inside <t>/tmp, which "
       "belongs to kstbob (uid " +
           bob + "): refusing to use it"},
      {"a folder of another user",
       "kstann",
       {"bob 0755 " + bob + " " + bob},
       "bob/kestrine",
       false,
       "the kestrine home <t>/bob/kestrine lies inside <t>/bob, which "
       "belongs to kstbob (uid " +
           bob + "): refusing to use it"},
      {"a home of another user",
       "kstann",
       {"ann 0700 " + ann + " " + ann, "ann/.kestrine 0700 " + bob + " " + bob},
       "ann/.kestrine",
       true,
       "the kestrine home <t>/ann/.kestrine belongs to kstbob (uid " + bob +
           "), not to you: refusing to use it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir tmp;
    ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
    for (const std::string& folder : c.make) MakeFolder(tmp.path(), folder);
    const std::string home = tmp.Sub(c.home);
    const testkit::KstOptions options = HomeOptions(home, c.user_home);
    const ProcessResult status =
        accounts.Run(c.user, {accounts.Kst(), "status"}, options);
    if (c.want.empty()) {
      EXPECT_EQ(status.exit_code, 0) << status.out << status.err;
      EXPECT_EQ(status.err, "");
      const ProcessResult stop =
          accounts.Run(c.user, {accounts.Kst(), "stop"}, options);
      EXPECT_EQ(stop.exit_code, 0) << stop.err;
      struct stat st;
      ASSERT_EQ(stat(home.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0700u);
    } else {
      EXPECT_EQ(status.exit_code, 1);
      EXPECT_EQ(status.err,
                "kst: " + Replaced(c.want, "<t>", tmp.path()) + "\n");
      EXPECT_TRUE(!fs::exists(home) || fs::is_empty(home))
          << "something was made in " << home;
    }
  }
}

// Inside a user namespace (a sandbox such as bubblewrap, a rootless
// container, unshare --user) the folders of owners it does not map, root's
// / and /tmp among them, show as the kernel's overflow uid: kst takes them
// for root's, and still refuses what their mode bits let others replace.
TEST(HomeCheckE2E, InsideAUserNamespaceFoldersOfUnmappedOwnersAreRoots) {
  KST_AS_ROOT();
  const MadeUpAccounts accounts = Accounts();
  if (!accounts.Unavailable().empty()) KST_SKIP(accounts.Unavailable());
  const Result<std::string> overflow = ReadFile("/proc/sys/kernel/overflowuid");
  ASSERT_TRUE(overflow) << "no /proc/sys/kernel/overflowuid";
  const std::optional<std::string> unshare = FindProgram("unshare");
  const std::optional<std::string> bwrap = FindProgram("bwrap");
  ASSERT_TRUE(unshare) << "unshare (util-linux) is not installed";
  ASSERT_TRUE(bwrap)
      << "bubblewrap is not installed (scripts/deps.sh installs it)";
  struct Sandbox {
    std::string name;
    std::vector<std::string> words;  // what runs a program inside it
  };
  const Sandbox sandboxes[] = {
      {"unshare", {*unshare, "--user", "--map-current-user", "--"}},
      {"bubblewrap", {*bwrap, "--dev-bind", "/", "/", "--unshare-user", "--"}},
  };
  const std::string ann = std::to_string(kAnn);
  for (const Sandbox& box : sandboxes) {
    SCOPED_TRACE(box.name);
    auto inside = [&box](std::vector<std::string> words) {
      std::vector<std::string> all = box.words;
      all.insert(all.end(), words.begin(), words.end());
      return all;
    };
    // Where the kernel makes no user namespace (a chroot, a container
    // without them, a limit of 0), there is nothing to test.
    const ProcessResult made = accounts.Run("kstann", inside({"true"}));
    if (made.exit_code != 0) {
      KST_SKIP(box.name + " makes no user namespace here: " + made.err);
    }
    // Otherwise / must look as the test means it to.
    const ProcessResult root_owner =
        accounts.Run("kstann", inside({"stat", "-c", "%u", "/"}));
    ASSERT_EQ(root_owner.out, *overflow) << root_owner.err;

    testkit::TempDir tmp;
    ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
    MakeFolder(tmp.path(), "ann 0700 " + ann + " " + ann);
    MakeFolder(tmp.path(), "open 0777 0 0");
    const testkit::KstOptions used =
        HomeOptions(tmp.Sub("ann/.kestrine"), true);
    const ProcessResult status =
        accounts.Run("kstann", inside({accounts.Kst(), "status"}), used);
    EXPECT_EQ(status.exit_code, 0) << status.out << status.err;
    EXPECT_EQ(status.err, "");
    const ProcessResult stop =
        accounts.Run("kstann", inside({accounts.Kst(), "stop"}), used);
    EXPECT_EQ(stop.exit_code, 0) << stop.err;

    const std::string open = tmp.Sub("open/kestrine");
    const ProcessResult refused = accounts.Run(
        "kstann", inside({accounts.Kst(), "status"}), HomeOptions(open, false));
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.err, "kst: every user may write to " + tmp.Sub("open") +
                               " (mode 0777) and so replace the kestrine "
                               "home " +
                               open + " inside it: refusing to use it\n");
  }
}

}  // namespace
}  // namespace kst::e2e
