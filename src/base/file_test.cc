#include "base/file.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/subprocess.h"
#include "testkit/testkit.h"

namespace kst {
namespace {

namespace fs = std::filesystem;

int Entries(const std::string& dir) {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

TEST(WriteFileAtomicTest, ReplacesWholeWithItsMode) {
  testkit::TempDir dir;
  const std::string path = dir.Sub("a.png");
  ASSERT_TRUE(WriteFileAtomic(path, std::string("one\0two", 7), 0600));
  EXPECT_EQ(*ReadFile(path), std::string("one\0two", 7));
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_TRUE(WriteFileAtomic(path, "", 0644));
  EXPECT_EQ(*ReadFile(path), "");
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(Entries(dir.path()), 1);

  // Without the wait for the disk the file is still replaced whole.
  ASSERT_TRUE(WriteFileAtomic(
      path, "three",
      AtomicWrite{.mode = 0600, .exact_mode = true, .durable = false}));
  EXPECT_EQ(*ReadFile(path), "three");
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Entries(dir.path()), 1);
}

TEST(WriteFileAtomicTest, ReplacesALinkWithoutFollowingIt) {
  testkit::TempDir dir;
  const std::string target = dir.Write("target", "keep me");
  const std::string link = dir.Sub("link");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  ASSERT_TRUE(WriteFileAtomic(link, "new", 0600));
  EXPECT_EQ(*ReadFile(target), "keep me");
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(*ReadFile(link), "new");
}

TEST(WriteFileAtomicTest, TemporaryNameTakenByALinkIsNotWrittenThrough) {
  // Links planted at the first temporary names this process will use
  // (numbering starts at 0, and only a few writes come before this test in
  // one run) lead to a file that must stay as it is.
  testkit::TempDir dir;
  const std::string target = dir.Write("target", "keep me");
  const std::string path = dir.Sub("shot.md");
  constexpr int kPlanted = 12;
  for (int n = 0; n < kPlanted; ++n) {
    const std::string tmp = fmt::format("{}.{}.{}.tmp", path, getpid(), n);
    ASSERT_EQ(symlink(target.c_str(), tmp.c_str()), 0);
  }
  ASSERT_TRUE(WriteFileAtomic(path, "new", 0600));
  EXPECT_EQ(*ReadFile(target), "keep me");
  EXPECT_EQ(*ReadFile(path), "new");
  EXPECT_FALSE(fs::is_symlink(path));
  EXPECT_EQ(Entries(dir.path()), kPlanted + 2);
}

TEST(WriteFileAtomicTest, FailuresLeaveNothingBehind) {
  testkit::TempDir dir;
  // The folder is missing.
  Status missing = WriteFileAtomic(dir.Sub("no/such/file"), "x", 0600);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(
      missing.error().message().starts_with("write " + dir.Sub("no/such/file")))
      << missing.error().message();
  // A folder stands where the file would go: the rename fails.
  dir.Write("taken/inner", "x");
  ASSERT_FALSE(WriteFileAtomic(dir.Sub("taken"), "x", 0600));
  EXPECT_EQ(Entries(dir.path()), 1);
  EXPECT_TRUE(fs::is_directory(dir.Sub("taken")));
}

// An exclusive write creates the file or leaves what is there alone, and
// either way no temporary stays behind; a link at the name is not followed.
TEST(WriteFileAtomicTest, ExclusiveCreatesOnlyANewFile) {
  testkit::TempDir dir;
  const std::string path = dir.Sub("ref");
  const AtomicWrite exclusive{.exclusive = true};
  ASSERT_TRUE(WriteFileAtomic(path, "first", exclusive));
  EXPECT_EQ(*ReadFile(path), "first");
  Status again = WriteFileAtomic(path, "second", exclusive);
  ASSERT_FALSE(again);
  const FileFailure* failure = again.error().Find<FileFailure>();
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->op, "link");
  EXPECT_EQ(failure->err, EEXIST);
  EXPECT_EQ(*ReadFile(path), "first");
  EXPECT_EQ(Entries(dir.path()), 1);

  dir.Write("target", "kept");
  const std::string link = dir.Sub("link");
  ASSERT_EQ(symlink(dir.Sub("target").c_str(), link.c_str()), 0);
  ASSERT_FALSE(WriteFileAtomic(link, "x", exclusive));
  EXPECT_EQ(*ReadFile(dir.Sub("target")), "kept");
  EXPECT_EQ(Entries(dir.path()), 3);
}

// The temporary files left anywhere below `dir`.
int Temporaries(const std::string& dir) {
  int n = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.path().extension() == ".tmp") ++n;
  }
  return n;
}

TEST(WriteFileAtomicTest, ThroughLinksReplacesTheFileAtTheirEndKeepingItsMode) {
  const AtomicWrite users_file{.mode = 0644,
                               .exact_mode = true,
                               .through_links = true,
                               .keep_mode = true};
  struct Case {
    std::string name;
    // Links made in order, name -> what it holds; a leading "/" stands
    // for the test's folder.
    std::vector<std::pair<std::string, std::string>> links;
    std::string end;  // where the content lands
    int old_mode;     // -1: nothing is at `end` before
    unsigned want_mode;
  };
  const Case cases[] = {
      {"an absolute link to a private file",
       {{"config", "/dots/config"}},
       "dots/config",
       0600,
       0600},
      {"a chain of relative links",
       {{"config", "a"}, {"a", "dots/b"}, {"dots/b", "../real/config"}},
       "real/config",
       0640,
       0640},
      {"a dangling link: the new file goes where it points",
       {{"config", "dots/new"}},
       "dots/new",
       -1,
       0644},
      {"no link, a mode the file-creation mask would not give",
       {},
       "config",
       0666,
       0666},
  };
  for (const Case& c : cases) {
    testkit::TempDir dir;
    fs::create_directories(dir.Sub("dots"));
    fs::create_directories(dir.Sub("real"));
    if (c.old_mode >= 0) {
      dir.Write(c.end, "old");
      ASSERT_EQ(chmod(dir.Sub(c.end).c_str(), c.old_mode), 0) << c.name;
    }
    for (const auto& [name, to] : c.links) {
      const std::string held = to.starts_with('/') ? dir.path() + to : to;
      ASSERT_EQ(symlink(held.c_str(), dir.Sub(name).c_str()), 0) << c.name;
    }
    ASSERT_TRUE(WriteFileAtomic(dir.Sub("config"), "new", users_file))
        << c.name;
    EXPECT_EQ(*ReadFile(dir.Sub(c.end)), "new") << c.name;
    for (const auto& [name, to] : c.links) {
      EXPECT_TRUE(fs::is_symlink(dir.Sub(name))) << c.name << ": " << name;
    }
    struct stat st;
    ASSERT_EQ(lstat(dir.Sub(c.end).c_str(), &st), 0) << c.name;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << c.name;
    EXPECT_EQ(st.st_mode & 07777, c.want_mode) << c.name;
    EXPECT_EQ(Temporaries(dir.path()), 0) << c.name;
  }

  // Links that lead round in a circle: nothing is written.
  testkit::TempDir dir;
  ASSERT_EQ(symlink("b", dir.Sub("a").c_str()), 0);
  ASSERT_EQ(symlink("a", dir.Sub("b").c_str()), 0);
  Status loop = WriteFileAtomic(dir.Sub("a"), "new", users_file);
  ASSERT_FALSE(loop);
  ASSERT_NE(loop.error().Find<FileFailure>(), nullptr);
  EXPECT_EQ(loop.error().Find<FileFailure>()->err, ELOOP);
  EXPECT_EQ(Entries(dir.path()), 2);
}

TEST(RemoveBeneathTest, RemovesOnlyWhatLiesBelowWithoutFollowingLinks) {
  struct Case {
    std::string name;
    std::string snapshots;  // "dir", "link" (to elsewhere) or "missing"
    std::string picks;      // "dir", "link" (to elsewhere) or "file"
    bool picks_gone;        // home/snapshots/picks no longer there
  };
  const Case cases[] = {
      {"a tree of ours", "dir", "dir", true},
      {"picks is a link", "dir", "link", true},
      {"picks is a file", "dir", "file", true},
      {"snapshots is a link", "link", "dir", false},
      {"nothing there", "missing", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir home, elsewhere;
    const std::string kept = elsewhere.Write("picks/deep/kst_1.html", "x");
    elsewhere.Write("picks/kst_2.html", "y");
    if (c.snapshots == "dir") {
      fs::create_directory(home.Sub("snapshots"));
      if (c.picks == "dir") {
        home.Write("snapshots/picks/kst_1.html", "a");
        home.Write("snapshots/picks/inner/kst_2.html", "b");
      } else if (c.picks == "link") {
        fs::create_directory_symlink(elsewhere.Sub("picks"),
                                     home.Sub("snapshots/picks"));
      } else {
        home.Write("snapshots/picks", "a file");
      }
    } else if (c.snapshots == "link") {
      fs::create_directory_symlink(elsewhere.path(), home.Sub("snapshots"));
    }
    EXPECT_TRUE(RemoveBeneath(home.path(), "snapshots/picks"));
    EXPECT_EQ(!fs::exists(fs::symlink_status(home.Sub("snapshots/picks"))),
              c.picks_gone);
    // Whatever a link led to is as it was.
    EXPECT_EQ(ReadFile(kept).value_or(""), "x");
    EXPECT_EQ(ReadFile(elsewhere.Sub("picks/kst_2.html")).value_or(""), "y");
    if (c.snapshots != "missing") {
      EXPECT_TRUE(fs::exists(fs::symlink_status(home.Sub("snapshots"))));
    }
  }
}

TEST(RemoveDeadTemporariesTest, RemovesThoseOfProcessesThatEnded) {
  // A process that has ended, and whose number is not in use.
  ProcessOptions options;
  options.argv = {"true"};
  auto child = Subprocess::Start(options);
  ASSERT_TRUE(child) << child.error().message();
  const pid_t dead = child->pid();
  child->Wait();
  ASSERT_NE(kill(dead, 0), 0);

  testkit::TempDir dir;
  const std::string of_dead = fmt::format("saves.json.{}.3.tmp", dead);
  const std::vector<std::string> kept = {
      fmt::format("saves.json.{}.4.tmp", getpid()),  // this process's
      "saves.json.1.0.tmp",                          // a live process's
      fmt::format("saves.json.{}.x.tmp", dead),      // not a temporary name
      fmt::format("saves.json.{}.3", dead),
      fmt::format("{}.3.tmp", dead),
      "saves.json",
  };
  dir.Write(of_dead, "half");
  dir.Write(fmt::format("shots/kst_1.png.{}.0.tmp", dead), "below");
  for (const std::string& k : kept) dir.Write(k, "k");
  // Links and folders under such a name are not what a write leaves.
  const std::string link = fmt::format("a.{}.1.tmp", dead);
  ASSERT_EQ(symlink(dir.Sub("saves.json").c_str(), dir.Sub(link).c_str()), 0);
  fs::create_directory(dir.Sub(fmt::format("b.{}.2.tmp", dead)));

  EXPECT_EQ(RemoveDeadTemporaries(dir.path()), 1);
  EXPECT_FALSE(fs::exists(dir.Sub(of_dead)));
  for (const std::string& k : kept) EXPECT_TRUE(fs::exists(dir.Sub(k))) << k;
  EXPECT_TRUE(fs::is_symlink(dir.Sub(link)));
  EXPECT_TRUE(
      fs::exists(dir.Sub(fmt::format("shots/kst_1.png.{}.0.tmp", dead))));
  EXPECT_EQ(RemoveDeadTemporaries(dir.Sub("missing")), 0);
}

}  // namespace
}  // namespace kst
