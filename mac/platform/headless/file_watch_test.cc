#include "mac/platform/file_watch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "mac/platform/headless/headless.h"
#include "testkit/testkit.h"

namespace kst::mac::platform {
namespace {

// A watch over two roots that do not exist yet (one of them two folders
// below anything that does), collecting what it delivers.
class FolderWatchTest : public ::testing::Test {
 protected:
  FolderWatchTest()
      : pi_(tmp_.Sub("home/.pi")),
        opencode_(tmp_.Sub("home/.config/opencode")) {
    mkdir(tmp_.Sub("home").c_str(), 0700);
    watch_ = WatchFolders({pi_, opencode_}, std::chrono::milliseconds(50),
                          [this](std::vector<PathChange> batch) {
                            for (PathChange& c : batch) seen_.push_back(c);
                          });
  }

  // Serves the main queue until `path` was reported with all of `flags`.
  bool Saw(const std::string& path, uint32_t flags) {
    return headless::RunMainUntil(
        [&] {
          for (const PathChange& c : seen_) {
            if (c.path == path && (c.flags & flags) == flags) return true;
          }
          return false;
        },
        std::chrono::seconds(20));
  }

  testkit::TempDir tmp_;
  std::string pi_, opencode_;
  std::vector<PathChange> seen_;
  std::unique_ptr<FolderWatch> watch_;
};

TEST_F(FolderWatchTest, RootsComingAndGoingAndChangesBelowThem) {
  ASSERT_NE(watch_, nullptr);
  ASSERT_EQ(mkdir(pi_.c_str(), 0700), 0);
  EXPECT_TRUE(Saw(pi_, kRootChanged | kItemCreated));

  // Changes deep below a root, in folders made after the watch began.
  ASSERT_EQ(mkdir((pi_ + "/agent").c_str(), 0700), 0);
  EXPECT_TRUE(Saw(pi_ + "/agent", kItemCreated));
  ASSERT_EQ(mkdir((pi_ + "/agent/ext").c_str(), 0700), 0);
  tmp_.Write("home/.pi/agent/ext/settings.json", "{}");
  EXPECT_TRUE(Saw(pi_ + "/agent/ext/settings.json", kItemCreated));

  // A root whose parent did not exist either.
  ASSERT_EQ(mkdir(tmp_.Sub("home/.config").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(opencode_.c_str(), 0700), 0);
  EXPECT_TRUE(Saw(opencode_, kRootChanged | kItemCreated));

  // Removed.
  std::filesystem::remove_all(pi_);
  EXPECT_TRUE(Saw(pi_, kRootChanged | kItemRemoved));
}

TEST_F(FolderWatchTest, NothingOutsideTheRootsIsReported) {
  ASSERT_NE(watch_, nullptr);
  tmp_.Write("home/.bashrc", "x");
  ASSERT_EQ(mkdir(tmp_.Sub("home/.pix").c_str(), 0700), 0);
  // A change inside a root afterwards marks the end of what could come.
  ASSERT_EQ(mkdir(pi_.c_str(), 0700), 0);
  ASSERT_TRUE(Saw(pi_, kRootChanged));
  for (const PathChange& c : seen_) EXPECT_EQ(c.path, pi_);
}

}  // namespace
}  // namespace kst::mac::platform
