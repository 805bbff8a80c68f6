// Black-box tests of the home folder's check as a plain user: the real kst
// run as made-up users, in the layouts that leave a home to its user alone
// (user-private groups, a user namespace) and in those that let someone
// else replace it.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/subprocess.h"
#include "paths/paths.h"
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
  return MadeUpAccounts({{"kstann", kAnn, kAnn, ""},
                         {"kstbob", kBob, kBob, ""},
                         {"kstcat", kCat, kCat, ""},
                         {"kstdan", kDan, kCat, ""},
                         {"ksteve", kEve, kEve, ""},
                         {"kstfay", kFay, kFay, ""}},
                        {{"kstann", kAnn, {}},
                         {"kstbob", kBob, {}},
                         {"kstcat", kCat, {}},
                         {"ksteve", kEve, {"kstfay"}},
                         {"kstfay", kFay, {}},
                         {"kststaff", kStaff, {"kstann", "kstbob"}}});
}

// Makes `spec` under `root`: "<path> <mode> <uid> <gid> [<list>]", a
// folder, with the access list <list> (acl_from_text's form, ids by
// number: the made-up names mean nothing outside the test's namespace)
// when one is given, which sets its group bits to the list's mask.
void MakeFolder(const std::string& root, const std::string& spec) {
  std::istringstream words(spec);
  std::string path, mode, list;
  uid_t uid = 0;
  gid_t gid = 0;
  words >> path >> mode >> uid >> gid >> list;
  const std::string at = root + "/" + path;
  ASSERT_EQ(mkdir(at.c_str(), 0700), 0) << at;
  ASSERT_EQ(chown(at.c_str(), uid, gid), 0) << at;
  // After chown, which clears the set-group-id bit.
  ASSERT_EQ(chmod(at.c_str(), std::stoi(mode, nullptr, 8)), 0) << at;
  if (list.empty()) return;
  acl_t acl = acl_from_text(list.c_str());
  ASSERT_NE(acl, nullptr) << list;
  const int set = acl_set_file(at.c_str(), ACL_TYPE_ACCESS, acl);
  const int error = errno;
  acl_free(acl);
  ASSERT_EQ(set, 0) << at << ": " << std::strerror(error);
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

// Runs kst status (then kst stop) through `run` for each of `cases`, in
// a fresh folder of the test's: a home only its user (and root) can
// replace is used (kst status starts a hub there, kst stop ends it, and
// the home is left 0700); one that another user could replace is refused,
// naming who could and what to do, and nothing is made in it.
struct Layout {
  std::string name;
  std::string user;               // the made-up user kst runs as
  std::vector<std::string> make;  // folders under the test's own
  std::string home;               // the kestrine home, under it too
  bool user_home;                 // reached as ~/.kestrine
  // The refusal, <t> for the test's folder and <another X> for the remedy
  // of another home outside X (WithAnotherHome); "": used.
  std::string want;
};
using RunAs = std::function<ProcessResult(
    const Layout&, std::vector<std::string>, const testkit::KstOptions&)>;

void CheckLayouts(const MadeUpAccounts& accounts,
                  const std::vector<Layout>& cases, const RunAs& run) {
  for (const Layout& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir tmp;
    ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
    for (const std::string& folder : c.make) MakeFolder(tmp.path(), folder);
    const std::string home = tmp.Sub(c.home);
    const testkit::KstOptions options = HomeOptions(home, c.user_home);
    const ProcessResult status = run(c, {accounts.Kst(), "status"}, options);
    if (c.want.empty()) {
      EXPECT_EQ(status.exit_code, 0) << status.out << status.err;
      EXPECT_EQ(status.err, "");
      const ProcessResult stop = run(c, {accounts.Kst(), "stop"}, options);
      EXPECT_EQ(stop.exit_code, 0) << stop.err;
      struct stat st;
      ASSERT_EQ(stat(home.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0700u);
    } else {
      EXPECT_EQ(status.exit_code, 1);
      EXPECT_EQ(status.err, "kst: " +
                                testkit::WithAnotherHome(
                                    Replaced(c.want, "<t>", tmp.path())) +
                                "\n");
      EXPECT_TRUE(!fs::exists(home) || fs::is_empty(home))
          << "something was made in " << home;
    }
  }
}

// Each layout as the user it is made for (CheckLayouts).
TEST(HomeCheckE2E, AsAPlainUserOnlyHomesOthersCouldReplaceAreRefused) {
  KST_AS_ROOT();
  const MadeUpAccounts accounts = Accounts();
  if (!accounts.Unavailable().empty()) KST_SKIP(accounts.Unavailable());
  const std::string ann = std::to_string(kAnn);
  const std::string cat = std::to_string(kCat);
  const std::string eve = std::to_string(kEve);
  const std::string bob = std::to_string(kBob);
  const std::string staff = std::to_string(kStaff);
  // Outside a user namespace the kernel's overflow uid is an ordinary
  // user's (nobody's, where it has a name), whatever it stands for inside
  // one.
  const Result<std::string> overflow_text =
      ReadFile("/proc/sys/kernel/overflowuid");
  ASSERT_TRUE(overflow_text) << "no /proc/sys/kernel/overflowuid";
  const std::string overflow = std::to_string(std::stoul(*overflow_text));
  const passwd* overflow_entry = getpwuid(std::stoul(overflow));
  const std::string overflow_owner =
      overflow_entry != nullptr
          ? std::string(overflow_entry->pw_name) + " (uid " + overflow + ")"
          : "uid " + overflow;
  // An access list that lets kstbob write, and the mode bits it leaves.
  const std::string bob_writes =
      "u::rwx,g::r-x,o::r-x,u:" + bob + ":rwx,m::rwx";
  std::vector<Layout> cases = {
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
           "inside it: refusing to use it; run chmod g-w <t>/cat, or "
           "<another <t>/cat>"},
      {"its own group, which the group database gives another member",
       "ksteve",
       {"eve 2775 " + eve + " " + eve},
       "eve/.kestrine",
       true,
       "its group ksteve (gid " + eve +
           "), which has members besides you (kstfay), may write to <t>/eve "
           "(mode 2775) and so replace the kestrine home <t>/eve/.kestrine "
           "inside it: refusing to use it; run chmod g-w <t>/eve, or "
           "<another <t>/eve>"},
      {"a group of the user's that is not their primary one, shared",
       "kstann",
       {"ann 0775 " + ann + " " + staff},
       "ann/.kestrine",
       true,
       "its group kststaff (gid " + staff +
           "), which you share with kstbob, may write to <t>/ann (mode 0775) "
           "and so replace the kestrine home <t>/ann/.kestrine inside it: "
           "refusing to use it; run chmod g-w <t>/ann, or <another <t>/ann>"},
      {"a group the user is not in",
       "kstann",
       {"ann 0775 " + ann + " " + cat},
       "ann/.kestrine",
       true,
       "its group kstcat (gid " + cat +
           "), which is not your own group, may write to <t>/ann (mode 0775) "
           "and so replace the kestrine home <t>/ann/.kestrine inside it: "
           "refusing to use it; run chmod g-w <t>/ann, or <another <t>/ann>"},
      {"a folder of root's every user may write",
       "kstann",
       {"open 0777 0 0"},
       "open/kestrine",
       false,
       "every user may write to <t>/open (mode 0777) and so replace the "
       "kestrine home <t>/open/kestrine inside it: refusing to use it; ask "
       "root to run chmod go-w <t>/open, or <another <t>/open>"},
      {"a sticky folder of another user",
       "kstann",
       {"tmp 1777 " + bob + " " + bob},
       "tmp/kestrine",
       false,
       "the kestrine home <t>/tmp/kestrine lies inside <t>/tmp, which "
       "belongs to kstbob (uid " +
           bob + "): refusing to use it; <another <t>/tmp>"},
      {"a folder of another user",
       "kstann",
       {"bob 0755 " + bob + " " + bob},
       "bob/kestrine",
       false,
       "the kestrine home <t>/bob/kestrine lies inside <t>/bob, which "
       "belongs to kstbob (uid " +
           bob + "): refusing to use it; <another <t>/bob>"},
      {"a home of another user",
       "kstann",
       {"ann 0700 " + ann + " " + ann, "ann/.kestrine 0700 " + bob + " " + bob},
       "ann/.kestrine",
       true,
       "the kestrine home <t>/ann/.kestrine belongs to kstbob (uid " + bob +
           "), not to you: refusing to use it; <another <t>/ann/.kestrine>"},
      // On a folder with an access list the group bits are its mask: 0775
      // here says nothing of the user-private group.
      {"a folder of the user's whose access list lets another user write",
       "kstann",
       {"ann 0755 " + ann + " " + ann + " " + bob_writes},
       "ann/.kestrine",
       true,
       "the user kstbob (uid " + bob +
           "), through its access control list, may write to <t>/ann (mode "
           "0775) and so replace the kestrine home <t>/ann/.kestrine inside "
           "it: refusing to use it; run setfacl -x u:kstbob <t>/ann, or "
           "<another <t>/ann>"},
      {"a folder of the user's whose access list lets a shared group write",
       "kstann",
       {"ann 0755 " + ann + " " + ann + " u::rwx,g::r-x,o::r-x,g:" + staff +
        ":rwx,m::rwx"},
       "ann/.kestrine",
       true,
       "the group kststaff (gid " + staff +
           "), which you share with kstbob, through its access control list, "
           "may write to <t>/ann (mode 0775) and so replace the kestrine home "
           "<t>/ann/.kestrine inside it: refusing to use it; run setfacl -x "
           "g:kststaff <t>/ann, or <another <t>/ann>"},
      {"a folder of root's whose access list lets another user write",
       "kstann",
       {"srv 0755 0 0 " + bob_writes},
       "srv/kestrine",
       false,
       "the user kstbob (uid " + bob +
           "), through its access control list, may write to <t>/srv (mode "
           "0775) and so replace the kestrine home <t>/srv/kestrine inside "
           "it: refusing to use it; ask root to run setfacl -x u:kstbob "
           "<t>/srv, or <another <t>/srv>"},
      {"a folder whose access list lets the user-private group write",
       "kstann",
       {"ann 0755 " + ann + " " + ann + " u::rwx,g::r-x,o::r-x,g:" + ann +
        ":rwx,m::rwx"},
       "ann/.kestrine",
       true,
       ""},
      {"a home whose access list lets another user write is made private",
       "kstann",
       {"ann 0700 " + ann + " " + ann,
        "ann/.kestrine 0755 " + ann + " " + ann + " " + bob_writes},
       "ann/.kestrine",
       true,
       ""},
  };
  // Where the test runs as root of a user namespace of its own (a plain
  // user's run, KST_AS_ROOT), the overflow uid is unmapped there: root's.
  const Result<std::string> uid_map = ReadFile("/proc/self/uid_map");
  if (uid_map && paths::UidMapped(*uid_map, std::stoul(overflow))) {
    cases.push_back(
        {"a folder of the kernel's overflow uid, outside a user namespace",
         "kstann",
         {"nob 0755 " + overflow + " " + overflow},
         "nob/kestrine",
         false,
         "the kestrine home <t>/nob/kestrine lies inside <t>/nob, which "
         "belongs to " +
             overflow_owner + ": refusing to use it; <another <t>/nob>"});
  }
  CheckLayouts(accounts, cases,
               [&accounts](const Layout& c, std::vector<std::string> args,
                           const testkit::KstOptions& options) {
                 return accounts.Run(c.user, std::move(args), options);
               });
}

// The account database is read whole, however it is laid out: every
// group entry with the gid, entries past the first lookup's room, and an
// account it has no entry for, which it cannot tell anything of.
TEST(HomeCheckE2E, AsAPlainUserEveryEntryOfTheAccountDatabaseCounts) {
  KST_AS_ROOT();
  // gus's gid has a second group entry, as groupadd -o makes, that lists
  // kim. hal's group lists more members than 64 KiB hold. big's entry is
  // larger than 16 KiB, and kim's, after it, has jo's group as its primary
  // one. 48139 has no entry at all.
  constexpr uid_t kGus = 48131, kBig = 48132, kKim = 48133, kJo = 48134,
                  kHal = 48135, kNobodyListed = 48139;
  std::vector<std::string> crowd;
  for (int i = 0; i < 8000; ++i) crowd.push_back(fmt::format("kstm{:04}", i));
  const MadeUpAccounts accounts(
      {{"kstgus", kGus, kGus, ""},
       {"kstjo", kJo, kJo, ""},
       {"ksthal", kHal, kHal, ""},
       {"kstbig", kBig, kBig, std::string(20000, 'x')},
       {"kstkim", kKim, kJo, ""}},
      {{"ksthal", kHal, crowd},
       {"kstgus", kGus, {}},
       {"kstjo", kJo, {}},
       {"kstbig", kBig, {}},
       {"kstkim", kKim, {}},
       {"kstgus2", kGus, {"kstkim"}}});
  if (!accounts.Unavailable().empty()) KST_SKIP(accounts.Unavailable());
  auto owned = [](const std::string& path, uid_t id) {
    return fmt::format("{} 0775 {} {}", path, id, id);
  };
  const std::vector<Layout> cases = {
      {"a group with a second entry that lists another member",
       "kstgus",
       {owned("gus", kGus)},
       "gus/.kestrine",
       true,
       fmt::format("its group kstgus (gid {}), which has members besides you "
                   "(kstkim), may write to <t>/gus (mode 0775) and so replace "
                   "the kestrine home <t>/gus/.kestrine inside it: refusing "
                   "to use it; run chmod g-w <t>/gus, or <another <t>/gus>",
                   kGus)},
      {"a group whose entry lists more than 64 KiB of members",
       "ksthal",
       {owned("hal", kHal)},
       "hal/.kestrine",
       true,
       fmt::format("its group ksthal (gid {}), which has members besides you "
                   "(kstm0000, kstm0001, kstm0002 and 7997 more), may write "
                   "to <t>/hal (mode 0775) and so replace the kestrine home "
                   "<t>/hal/.kestrine inside it: refusing to use it; run "
                   "chmod g-w <t>/hal, or <another <t>/hal>",
                   kHal)},
      {"a group that an account after an entry past 16 KiB has as its "
       "primary one",
       "kstjo",
       {owned("jo", kJo)},
       "jo/.kestrine",
       true,
       fmt::format("its group kstjo (gid {}), which has members besides you "
                   "(kstkim), may write to <t>/jo (mode 0775) and so replace "
                   "the kestrine home <t>/jo/.kestrine inside it: refusing to "
                   "use it; run chmod g-w <t>/jo, or <another <t>/jo>",
                   kJo)},
      {"the user-private group of a user whose own entry is past 16 KiB",
       "kstbig",
       {owned("big", kBig)},
       "big/.kestrine",
       true,
       ""},
      {"a group of an account the database has no entry for",
       "",
       {owned("nil", kNobodyListed)},
       "nil/kestrine",
       false,
       fmt::format("its group gid {0}, whose members the account database "
                   "cannot tell (it has no entry for you, uid {0}), may write "
                   "to <t>/nil (mode 0775) and so replace the kestrine home "
                   "<t>/nil/kestrine inside it: refusing to use it; run chmod "
                   "g-w <t>/nil, or <another <t>/nil>",
                   kNobodyListed)},
  };
  CheckLayouts(accounts, cases,
               [&accounts](const Layout& c, std::vector<std::string> args,
                           const testkit::KstOptions& options) {
                 if (c.user.empty()) {
                   return accounts.Run(kNobodyListed, kNobodyListed,
                                       std::move(args), options);
                 }
                 return accounts.Run(c.user, std::move(args), options);
               });
}

// Inside a user namespace (a sandbox such as bubblewrap, a rootless
// container, unshare --user) the folders of owners it does not map, root's
// / and /tmp among them, show as the kernel's overflow uid: kst takes them
// for root's (and reaches the hub that runs outside), and still refuses what
// their mode bits let others replace, with another home as the remedy, since
// who owns them cannot be told from inside; and an access list's entry for a
// user it does not map is somebody else's.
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
    // No hub is started from such a namespace: ann's runs outside it.
    const ProcessResult started =
        accounts.Run("kstann", {accounts.Kst(), "status"}, used);
    ASSERT_EQ(started.exit_code, 0) << started.err;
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
                               open + " inside it: refusing to use it; " +
                               testkit::WithAnotherHome("<another " +
                                                        tmp.Sub("open") + ">") +
                               "\n");

    // An access list's entry for another user of the host is one the
    // namespace does not map: it is not taken for root's, as an owner is.
    MakeFolder(tmp.path(), "acl 0755 " + ann + " " + ann +
                               " u::rwx,g::r-x,o::r-x,u:" +
                               std::to_string(kBob) + ":rwx,m::rwx");
    const std::string listed = tmp.Sub("acl/kestrine");
    const ProcessResult by_list =
        accounts.Run("kstann", inside({accounts.Kst(), "status"}),
                     HomeOptions(listed, false));
    EXPECT_EQ(by_list.exit_code, 1);
    EXPECT_EQ(by_list.err,
              "kst: a user this user namespace does not map, through its "
              "access control list, may write to " +
                  tmp.Sub("acl") +
                  " (mode 0775) and so replace the kestrine home " + listed +
                  " inside it: refusing to use it; run chmod g-w " +
                  tmp.Sub("acl") + ", or " +
                  testkit::WithAnotherHome("<another " + tmp.Sub("acl") + ">") +
                  "\n");
  }
}

}  // namespace
}  // namespace kst::e2e
