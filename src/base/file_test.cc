#include "base/file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace kst
