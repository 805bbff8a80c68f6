#include "paths/paths.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <vector>

#include "bridge/registry.h"
#include "testkit/skip.h"
#include "testkit/testkit.h"

#if defined(__linux__)
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#endif

namespace kst::paths {
namespace {

using testkit::ScopedEnv;

// Every `from` in `text` replaced by `to`.
std::string Replaced(std::string text, std::string_view from,
                     std::string_view to) {
  for (size_t at; (at = text.find(from)) != std::string::npos;) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Gives the folder at `path` the access list `text` (acl_from_text's
// form, "u::rwx,g::r-x,o::r-x,u:48199:rwx,m::rwx"), which sets its group
// bits to the list's mask.
void SetAcl(const std::string& path, const std::string& text) {
  acl_t acl = acl_from_text(text.c_str());
  ASSERT_NE(acl, nullptr) << text;
  const int set = acl_set_file(path.c_str(), ACL_TYPE_ACCESS, acl);
  const int error = errno;
  acl_free(acl);
  ASSERT_EQ(set, 0) << path << ": " << std::strerror(error);
}

TEST(PathsTest, HomeFollowsTheEnvironment) {
  struct Case {
    std::optional<std::string> kestrine_home, home;
    std::string want_home, want_socket;
  };
  const Case cases[] = {
      {"/tmp/kh", "/users/ann", "/tmp/kh", "/tmp/kh/hub.sock"},
      // Taken unchanged itself; what is joined to it is cleaned.
      {"/tmp/kh/./", "/users/ann", "/tmp/kh/./", "/tmp/kh/hub.sock"},
      {"", "/users/ann", "/users/ann/.kestrine",
       "/users/ann/.kestrine/hub.sock"},
      {std::nullopt, "/users/ann/", "/users/ann/.kestrine",
       "/users/ann/.kestrine/hub.sock"},
  };
  for (const auto& c : cases) {
    ScopedEnv kh("KESTRINE_HOME", c.kestrine_home);
    ScopedEnv h("HOME", c.home);
    EXPECT_EQ(Home(), c.want_home);
    EXPECT_EQ(Socket(), c.want_socket);
    RegisterModule();
    const bridge::Module& m = bridge::Modules().at("paths.js");
    EXPECT_EQ(m.at("HOME").value, js::Value(c.want_home));
    EXPECT_EQ(m.at("SOCKET").value, js::Value(c.want_socket));
  }

  ScopedEnv kh("KESTRINE_HOME", "/k");
  EXPECT_EQ(Shim(), "/k/kst");
  EXPECT_EQ(Shots(), "/k/shots");
  EXPECT_EQ(Snapshots(), "/k/snapshots");
  EXPECT_EQ(HubLog(), "/k/hub.log");
  EXPECT_EQ(KeyFile(), "/k/account-key");
  // The module keeps what the paths were when it was registered.
  EXPECT_EQ(bridge::Modules().at("paths.js").at("KST_SHIM").value.AsString(),
            "/users/ann/.kestrine/kst");
}

TEST(PathsTest, UserHomeFallsBackToTheSystem) {
  ScopedEnv h("HOME", "");
  passwd* pw = getpwuid(getuid());
  EXPECT_EQ(UserHome(), pw != nullptr && pw->pw_dir ? pw->pw_dir : "");
}

TEST(PathsTest, Tilde) {
  ScopedEnv h("HOME", "/Users/ann");
  const std::pair<std::string, std::string> cases[] = {
      {"/Users/ann/.kestrine/shots/kst_1.png", "~/.kestrine/shots/kst_1.png"},
      {"/Users/ann", "~"},
      {"/Users/ann/", "~/"},
      {"/Users/anna/x", "/Users/anna/x"},
      {"/tmp/Users/ann", "/tmp/Users/ann"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Tilde(in), want) << in;
  ScopedEnv none("HOME", "");
  if (UserHome().empty()) {
    EXPECT_EQ(Tilde("/Users/ann"), "/Users/ann");
  }
}

TEST(PathsTest, RunsKstMatchesHookCommands) {
  ScopedEnv kh("KESTRINE_HOME", "/tmp/k+h (1)");
  auto hook = RunsKst(R"(["']? hook\b)");
  const std::pair<std::string, bool> cases[] = {
      {"/tmp/k+h (1)/kst hook", true},
      {"'/tmp/k+h (1)/kst' hook --format pi", true},
      {"\"/tmp/k+h (1)/kst\" hook", true},
      {"/home/bob/.kestrine/kst hook", true},
      {"/tmp/k+h (1)/kst status", false},
      {"/tmp/kxh (1)/kst hook",
       false},  // the shim's metacharacters are escaped
      {"/tmp/k+h (1)/kst hooks", false},
  };
  for (const auto& [command, want] : cases) {
    EXPECT_EQ(RE2::PartialMatch(command, *hook), want) << command;
  }
}

TEST(PathsTest, FindPackageRootWalksUpToARealRoot) {
  testkit::TempDir tmp;
  const std::string name = R"({"name": "@qorbit/cli", "version": "1.0.0"})";
  // a: a root. a/b: the right package.json but no manifest, skipped.
  tmp.Write("a/package.json", name);
  tmp.Write("a/extension/manifest.json", "{}");
  tmp.Write("a/b/package.json", name);
  // c: the name without its quotes, or with spaces inside them, is not it.
  tmp.Write("c/package.json", R"({"name": @qorbit/cli})");
  tmp.Write("c/extension/manifest.json", "{}");
  tmp.Write("d/package.json", R"({"name": " @qorbit/cli "})");
  tmp.Write("d/extension/manifest.json", "{}");
  struct Case {
    std::string self;
    std::string want;
  };
  const Case cases[] = {
      {tmp.Sub("a/b/bin/kst"), tmp.Sub("a")},
      {tmp.Sub("a/kst"), tmp.Sub("a")},
      {tmp.Sub("c/bin/kst"), ""},
      {tmp.Sub("d/kst"), ""},
      {"", ""},
      {"/kst", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(FindPackageRoot(c.self), c.want) << c.self;
  EXPECT_TRUE(IsPackageRoot(tmp.Sub("a")));
  EXPECT_FALSE(IsPackageRoot(tmp.Sub("a/b")));
}

TEST(PathsTest, EnsureHomeMakesPrivateFolders) {
  testkit::TempDir tmp;
  ScopedEnv kh("KESTRINE_HOME", tmp.Sub("x/home"));
  EnsureHome();
  EnsureHome();  // a second time finds them there
  struct stat st;
  ASSERT_EQ(stat(Shots().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 077, 0u);
  ASSERT_EQ(stat(Home().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);
}

TEST(PathsTest, AnExistingHomeIsMadePrivateOrRefused) {
  struct Case {
    std::string name;
    mode_t mode;
    bool give_away;  // to nobody (uid 65534); needs root
    mode_t want_mode;
    // The refusal, <home> for the folder, <another X> for the remedy of
    // another home outside X (WithAnotherHome); empty: none.
    std::string want;
    std::string acl;  // an access list given after the mode; empty: none
  };
  // uid 48199 and gid 48198 stand for a user and a group of nobody here.
  const std::string others_acl = "u::rwx,g::r-x,o::r-x,u:48199:rwx,m::rwx";
  const Case cases[] = {
      {"ours, others may enter", 0755, false, 0700, "", ""},
      {"ours, others may write", 0777, false, 0700, "", ""},
      {"ours, shared: others may enter", 01755, false, 01755, "", ""},
      {"ours, shared: others may write", 01777, false, 01777,
       "every user may write to the kestrine home <home> (mode 1777): "
       "refusing to use it; run chmod o-w <home>, or <another <home>>",
       ""},
      {"another user's", 0700, true, 0700,
       "the kestrine home <home> belongs to nobody (uid 65534), not to you: "
       "refusing to use it; <another <home>>",
       ""},
      {"another user's, others may write", 0777, true, 0777,
       "the kestrine home <home> belongs to nobody (uid 65534), not to you: "
       "refusing to use it; <another <home>>",
       ""},
      // Made private, the list's mask leaves its entries no right.
      {"ours, its access list lets another user write", 0755, false, 0700, "",
       others_acl},
      {"ours, shared: its access list lets another user write", 01755, false,
       01775,
       "the user uid 48199, through its access control list, may write to "
       "the kestrine home <home> (mode 1775): refusing to use it; run setfacl "
       "-x u:48199 <home>, or <another <home>>",
       others_acl},
      {"ours, shared: its access list lets another group write", 01755, false,
       01775,
       "the group gid 48198, which is not your own group, through its access "
       "control list, may write to the kestrine home <home> (mode 1775): "
       "refusing to use it; run setfacl -x g:48198 <home>, or <another <home>>",
       "u::rwx,g::r-x,o::r-x,g:48198:rwx,m::rwx"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.give_away && geteuid() != 0) continue;
    testkit::TempDir tmp;
    const std::string home = tmp.Sub("home");
    ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
    ASSERT_EQ(chmod(home.c_str(), c.mode), 0);
    if (c.give_away) {
      ASSERT_EQ(chown(home.c_str(), 65534, 65534), 0);
    }
    if (!c.acl.empty()) SetAcl(home, c.acl);
    ScopedEnv kh("KESTRINE_HOME", home);
    const std::string want =
        testkit::WithAnotherHome(Replaced(c.want, "<home>", home));
    Status made = MakeHome();
    EXPECT_EQ(made ? "" : made.error().message(), want);
    Status secure = SecureHome(home);
    EXPECT_EQ(secure ? "" : secure.error().message(), want);
    // Nothing is made in a home that is refused.
    EnsureHome();
    EXPECT_EQ(access(Shots().c_str(), F_OK) == 0, want.empty());
    struct stat st;
    ASSERT_EQ(stat(home.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.want_mode);
  }
  // A home that is not there yet is no refusal: it is made when needed.
  testkit::TempDir tmp;
  EXPECT_TRUE(SecureHome(tmp.Sub("missing")));
  EXPECT_FALSE(std::filesystem::exists(tmp.Sub("missing")));
}

// A home that others could rename away and replace, through any folder
// or link on its way, is refused as ssh refuses such a configuration;
// sticky folders of root or of the user (such as /tmp, where every test
// home lies) stay allowed.
TEST(PathsTest, AHomeOthersCouldReplaceIsRefused) {
  struct Case {
    std::string name;
    // Made in order under a fresh folder in /tmp: "d <path> <mode>" a
    // folder, "l <path> <target>" a link; "nobody" after either gives it
    // to uid 65534, "nogroup" to gid 65534 (only as root). "a <path>
    // <list>" gives a folder an access list (SetAcl).
    std::vector<std::string> make;
    std::string home;  // under the fresh folder
    // <t> for the fresh folder, <home> for the home, <another X> for the
    // remedy of another home outside X (WithAnotherHome).
    std::string want;
  };
  const std::string others =
      "every user may write to <t>/open (mode 0777) and so replace the "
      "kestrine home <home> inside it: refusing to use it; run chmod o-w "
      "<t>/open, or <another <t>/open>";
  // uid 48199 and gid 48198 stand for a user and a group of nobody here.
  const std::string bob_writes = "u::rwx,g::r-x,o::r-x,u:48199:rwx,m::rwx";
  const Case cases[] = {
      {"a folder of ours", {"d a 0755", "d a/h 0700"}, "a/h", ""},
      {"a folder others may write",
       {"d open 0777", "d open/h 0700"},
       "open/h",
       others},
      {"a home not made yet, in a folder others may write",
       {"d open 0777"},
       "open/h",
       others},
      {"a folder others may write, further up",
       {"d open 0777", "d open/a 0755", "d open/a/h 0700"},
       "open/a/h",
       others},
      {"a folder a group not ours may write",
       {"d g 0775 nogroup", "d g/h 0700"},
       "g/h",
       "its group nogroup (gid 65534), which is not your own group, may "
       "write to <t>/g (mode 0775) and so replace the kestrine home <home> "
       "inside it: refusing to use it; run chmod g-w <t>/g, or <another "
       "<t>/g>"},
      {"a sticky folder of ours", {"d s 01777", "d s/h 0700"}, "s/h", ""},
      {"a sticky folder of another user",
       {"d s 01777 nobody", "d s/h 0700"},
       "s/h",
       "the kestrine home <home> lies inside <t>/s, which belongs to nobody "
       "(uid 65534): refusing to use it; <another <t>/s>"},
      {"a folder of another user",
       {"d n 0755 nobody", "d n/h 0700"},
       "n/h",
       "the kestrine home <home> lies inside <t>/n, which belongs to nobody "
       "(uid 65534): refusing to use it; <another <t>/n>"},
      {"a link of ours to a safe home",
       {"d a 0755", "d a/h 0700", "l to a/h"},
       "to",
       ""},
      {"a link of ours through a safe folder",
       {"d a 0755", "d a/h 0700", "l to a"},
       "to/h",
       ""},
      {"a link of another user, in a sticky folder",
       {"d s 01777", "d a 0755", "d a/h 0700", "l s/to ../a/h nobody"},
       "s/to",
       "the kestrine home <home> is reached through the link <t>/s/to, which "
       "belongs to nobody (uid 65534): refusing to use it; <another <t>/s/to>"},
      {"a link of ours into a folder others may write",
       {"d open 0777", "d open/h 0700", "l to open/h"},
       "to",
       others},
      {"a link of ours that leads up and into a folder others may write",
       {"d a 0755", "d open 0777", "d open/h 0700", "l a/up ..",
        "l to a/up/open/h"},
       "to",
       others},
      // Its group bits read 0775 (the list's mask): the user-private group
      // they seem to show is not who may write.
      {"a folder whose access list lets another user write",
       {"d a 0755", "a a " + bob_writes, "d a/h 0700"},
       "a/h",
       "the user uid 48199, through its access control list, may write to "
       "<t>/a (mode 0775) and so replace the kestrine home <home> inside it: "
       "refusing to use it; run setfacl -x u:48199 <t>/a, or <another <t>/a>"},
      {"a folder whose access list lets another group write",
       {"d a 0755", "a a u::rwx,g::r-x,o::r-x,g:48198:rwx,m::rwx",
        "d a/h 0700"},
       "a/h",
       "the group gid 48198, which is not your own group, through its access "
       "control list, may write to <t>/a (mode 0775) and so replace the "
       "kestrine home <home> inside it: refusing to use it; run setfacl -x "
       "g:48198 <t>/a, or <another <t>/a>"},
      {"a folder whose access list lets two others write, and every user",
       {"d a 0755", "a a u::rwx,g::r-x,o::rwx,u:48199:rwx,g:48198:rwx,m::rwx",
        "d a/h 0700"},
       "a/h",
       "every user may write to <t>/a (mode 0777) and so replace the "
       "kestrine home <home> inside it: refusing to use it; run chmod o-w "
       "<t>/a and setfacl -x u:48199,g:48198 <t>/a, or <another <t>/a>"},
      // Its group bits read 0775 (the list's mask) too: the owning group's
      // own entry says whether that group may write.
      {"a folder of a group not ours whose access list lets only this user "
       "write",
       {"d a 0755 nogroup", "a a u::rwx,g::r-x,o::r-x,u:<uid>:rwx,m::rwx",
        "d a/h 0700"},
       "a/h",
       ""},
      {"a folder of a group not ours whose access list lets that group write",
       {"d a 0755 nogroup", "a a u::rwx,g::rwx,o::r-x,m::rwx", "d a/h 0700"},
       "a/h",
       "its group nogroup (gid 65534), which is not your own group, may "
       "write to <t>/a (mode 0775) and so replace the kestrine home <home> "
       "inside it: refusing to use it; run chmod g-w <t>/a, or <another "
       "<t>/a>"},
      {"a folder whose access list names another user, who may only read",
       {"d a 0755", "a a u::rwx,g::r-x,o::r-x,u:48199:r-x,m::r-x",
        "d a/h 0700"},
       "a/h",
       ""},
      {"a folder whose access list lets another user write, but whose mask "
       "does not",
       {"d a 0755", "a a u::rwx,g::r-x,o::r-x,u:48199:rwx,m::r-x",
        "d a/h 0700"},
       "a/h",
       ""},
      {"a folder whose access list lets this user write, and root",
       {"d a 0755", "a a u::rwx,g::r-x,o::r-x,u:<uid>:rwx,u:0:rwx,m::rwx",
        "d a/h 0700"},
       "a/h",
       ""},
      {"a sticky folder of ours whose access list lets another user write",
       {"d s 01755", "a s " + bob_writes, "d s/h 0700"},
       "s/h",
       ""},
      {"a home not made yet, in a folder whose access list lets another "
       "user write",
       {"d a 0755", "a a " + bob_writes},
       "a/h",
       "the user uid 48199, through its access control list, may write to "
       "<t>/a (mode 0775) and so replace the kestrine home <home> inside it: "
       "refusing to use it; run setfacl -x u:48199 <t>/a, or <another <t>/a>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool needs_root =
        std::ranges::any_of(c.make, [](const std::string& m) {
          return m.ends_with(" nobody") || m.ends_with(" nogroup");
        });
    if (needs_root && geteuid() != 0) continue;
    testkit::TempDir tmp;
    for (const std::string& m : c.make) {
      std::istringstream words(m);
      std::string kind, path, what, owner;
      words >> kind >> path >> what >> owner;
      const std::string at = tmp.Sub(path);
      if (kind == "a") {
        SetAcl(at, Replaced(what, "<uid>", std::to_string(geteuid())));
        continue;
      }
      if (kind == "d") {
        ASSERT_EQ(mkdir(at.c_str(), 0700), 0) << at;
        ASSERT_EQ(chmod(at.c_str(), std::stoi(what, nullptr, 8)), 0);
      } else {
        ASSERT_EQ(symlink(what.c_str(), at.c_str()), 0) << at;
      }
      if (owner == "nobody") {
        ASSERT_EQ(lchown(at.c_str(), 65534, 65534), 0);
      } else if (owner == "nogroup") {
        ASSERT_EQ(lchown(at.c_str(), static_cast<uid_t>(-1), 65534), 0);
      }
    }
    const std::string home = tmp.Sub(c.home);
    const std::string want = testkit::WithAnotherHome(
        Replaced(Replaced(c.want, "<home>", home), "<t>", tmp.path()));
    const bool was_there = access(home.c_str(), F_OK) == 0;
    Status secure = SecureHome(home);
    EXPECT_EQ(secure ? "" : secure.error().message(), want);
    if (!secure) {
      EXPECT_NE(secure.error().Find<HomeRefused>(), nullptr);
    }
    ScopedEnv kh("KESTRINE_HOME", home);
    Status made = MakeHome();
    EXPECT_EQ(made ? "" : made.error().message(), want);
    // Nothing is made in a home that is refused, nor the home itself.
    EnsureHome();
    EXPECT_EQ(access(Shots().c_str(), F_OK) == 0, want.empty());
    if (!want.empty()) {
      EXPECT_EQ(access(home.c_str(), F_OK) == 0, was_there);
    }
  }
  // A relative home is judged where it lies.
  testkit::TempDir tmp;
  ASSERT_EQ(mkdir(tmp.Sub("open").c_str(), 0777), 0);
  ASSERT_EQ(chmod(tmp.Sub("open").c_str(), 0777), 0);
  ASSERT_EQ(mkdir(tmp.Sub("open/h").c_str(), 0700), 0);
  const std::filesystem::path was = std::filesystem::current_path();
  std::filesystem::current_path(tmp.Sub("open"));
  Status relative = SecureHome("h");
  std::filesystem::current_path(was);
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().message(),
            "every user may write to " + tmp.Sub("open") +
                " (mode 0777) and so replace the kestrine home h inside it: "
                "refusing to use it; run chmod o-w " +
                tmp.Sub("open") + ", or " +
                testkit::WithAnotherHome("<another " + tmp.Sub("open") + ">"));
  EXPECT_NE(relative.error().Find<HomeRefused>(), nullptr);
}

#if defined(__linux__)
// What SecureHome says of `home` in a child process whose every read of an
// extended attribute, and so of a folder's access list, fails with EIO, as
// on a file system that cannot read them: its refusal, "" when it passes,
// or what kept the child from reading them so ("seccomp: ...").
std::string SecureHomeWhereAccessListsCannotBeRead(const std::string& home) {
  return testkit::SaidInChild([&]() -> std::string {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_getxattr, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_lgetxattr, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EIO),
    };
    const sock_fprog program{.len = std::size(filter), .filter = filter};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
      return "seccomp: " + std::string(std::strerror(errno));
    }
    const Status secure = SecureHome(home);
    return secure ? "" : secure.error().message();
  });
}

// An access list that cannot be read is no list: whoever it may name
// could write, so the first folder on the way whose list cannot be read
// (/, here, where no list can) refuses the home, and nothing the user
// could run is offered but another home.
TEST(PathsTest, AnAccessListThatCannotBeReadRefusesTheHome) {
  testkit::TempDir tmp;
  const std::string home = tmp.Sub("h");
  ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
  ASSERT_TRUE(SecureHome(home));
  const std::string said = SecureHomeWhereAccessListsCannotBeRead(home);
  if (said.starts_with("seccomp: ")) {
    KST_SKIP(
        "a seccomp filter, which makes reading access lists fail, "
        "cannot be set here: " +
        said);
  }
  struct stat root;
  ASSERT_EQ(stat("/", &root), 0);
  EXPECT_EQ(said,
            testkit::WithAnotherHome(fmt::format(
                "whoever its access control list names (it cannot be read: "
                "acl_get_file: Input/output error) may write to / (mode "
                "{:04o}) and so replace the kestrine home {} inside it: "
                "refusing to use it; <another />",
                root.st_mode & 07777, home)));
}
#endif

// Inside a user namespace the kernel shows every owner it does not map as
// its overflow uid; whether a uid is mapped is read from the namespace's
// map, whose lines each map a range.
TEST(PathsTest, UidMappedReadsEachRangeOfTheMap) {
  struct Case {
    std::string map;
    uint32_t uid;
    bool want;
  };
  const std::string initial = "         0          0 4294967295\n";
  const std::string current_user = "      1000       1000          1\n";
  // A rootless container: root inside is the user, the rest of the
  // container's users their subordinate range.
  const std::string rootless =
      "         0       1000          1\n         1     100000      65536\n";
  const Case cases[] = {
      {initial, 65534, true},      {initial, 0, true},
      {current_user, 1000, true},  {current_user, 65534, false},
      {current_user, 0, false},    {current_user, 1001, false},
      {current_user, 999, false},  {rootless, 0, true},
      {rootless, 65534, true},     {rootless, 65536, true},
      {rootless, 65537, false},    {"", 0, false},
      {"garbage\n", 0, false},     {"0 0\n", 0, false},
      {"0 0 1 extra\n", 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UidMapped(c.map, c.uid), c.want) << c.map << " uid " << c.uid;
  }
}

// One id mapped is a namespace some process made for itself alone; a
// range besides it, or a map that reads as none, is not.
TEST(PathsTest, MapsOneIdCountsTheIdsOfEveryRange) {
  struct Case {
    std::string name;
    std::string map;
    bool want;
  };
  const Case cases[] = {
      {"outside any user namespace", "         0          0 4294967295\n",
       false},
      {"bubblewrap, unshare --map-current-user",
       "      1000       1000          1\n", true},
      {"unshare --map-root-user, bubblewrap as root",
       "         0       1000          1\n", true},
      {"root and a subordinate range",
       "         0       1000          1\n         1     100000      65533\n",
       false},
      {"two single ids", "0 1000 1\n1 1001 1\n", false},
      {"one id among lines that read as none", "garbage\n0 1000 1\n0 0\n",
       true},
      {"a range of none", "0 1000 0\n", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MapsOneId(c.map), c.want) << c.name;
  }
}

// The overflow uid counts as root's only where the namespace leaves it
// unmapped: outside any user namespace, or where the namespace maps it
// (a rootless container's subordinate range), it is an ordinary user's,
// whose folder on the home's way is refused.
TEST(PathsTest, OnlyAnUnmappedOverflowUidStandsForUnmappedOwners) {
  struct Case {
    std::string name;
    std::string overflow;  // as /proc/sys/kernel/overflowuid shows it
    std::string map;       // as /proc/self/uid_map shows it
    uint32_t uid;
    bool want;
  };
  const std::string initial = "         0          0 4294967295\n";
  const Case cases[] = {
      {"outside any user namespace", "65534\n", initial, 65534, false},
      {"unshare --user --map-current-user", "65534\n",
       "      1000       1000          1\n", 65534, true},
      {"unshare --user --map-root-user, bubblewrap as root", "65534\n",
       "         0       1000          1\n", 65534, true},
      {"a rootless container, whose subordinate range maps it", "65534\n",
       "         0       1000          1\n         1     100000      65536\n",
       65534, false},
      {"a subordinate range that stops short of it", "65534\n",
       "         0       1000          1\n         1     100000      65533\n",
       65534, true},
      {"another overflow uid set by the machine", "4294967294\n",
       "      1000       1000          1\n", 4294967294u, true},
      {"an unmapped uid that is not the overflow uid", "65534\n",
       "      1000       1000          1\n", 65533, false},
      {"root, unmapped", "65534\n", "      1000       1000          1\n", 0,
       false},
      {"an overflow uid that does not read as one", "nobody\n",
       "      1000       1000          1\n", 65534, false},
      {"an empty overflow uid", "", "      1000       1000          1\n", 0,
       false},
      {"a negative overflow uid", "-1\n", "      1000       1000          1\n",
       4294967295u, false},
      {"an overflow uid past any uid", "18446744073709551616\n",
       "      1000       1000          1\n", 4294967295u, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsUnmappedOverflow(c.overflow, c.map, c.uid), c.want) << c.name;
  }
}

TEST(PathsTest, SelfIsThisProgram) {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
  if (n <= 0)
    KST_SKIP("no /proc here, whose link to this program is the test's");
  EXPECT_EQ(Self(), std::string(buf, n));
  EXPECT_EQ(ExtensionDir(),
            Root().empty() ? "extension" : Root() + "/extension");
}

TEST(PathsTest, CleanJoinDirAndLastElement) {
  const std::pair<std::string, std::string> clean[] = {
      {"", "."},
      {"/", "/"},
      {"a//b/./c/", "a/b/c"},
      {"/a/../..", "/"},
      {"a/../../b", "../b"},
      {"./", "."},
  };
  for (const auto& [in, want] : clean) EXPECT_EQ(Clean(in), want) << in;
  EXPECT_EQ(Join({"", ".kestrine"}), ".kestrine");
  EXPECT_EQ(Join({"/h/", "/x"}), "/h/x");
  EXPECT_EQ(Join({"", ""}), "");
  EXPECT_EQ(Dir("/a/b"), "/a");
  EXPECT_EQ(Dir("/a"), "/");
  EXPECT_EQ(Dir("kst"), ".");
  EXPECT_EQ(Dir("/"), "/");
  const std::pair<std::string, std::string> last[] = {
      {"/Applications/A.app/Contents/MacOS/A", "A"},
      {"flutter", "flutter"},
      {"lib/", ""},
      {"", ""},
  };
  for (const auto& [in, want] : last) EXPECT_EQ(LastElement(in), want) << in;
}

}  // namespace
}  // namespace kst::paths
