#include "integrations/lib/regular_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testkit/testkit.h"

namespace kst::integrations::lib {
namespace {

using Clock = std::chrono::steady_clock;

TEST(RegularFileTest, ReadsOnlyRegularFilesWithinCapAndDeadline) {
  testkit::TempDir dir;
  const std::string file = dir.Write("a.js", "12345");
  dir.Write("sub/x", "");
  ASSERT_EQ(symlink(file.c_str(), dir.Sub("link.js").c_str()), 0);
  // Opening a FIFO for reading would wait for a writer that never comes.
  ASSERT_EQ(mkfifo(dir.Sub("fifo").c_str(), 0600), 0);
  struct Case {
    std::string path;
    int64_t cap;
    Clock::time_point deadline;
    std::optional<std::string> want;
  };
  const auto later = Clock::now() + std::chrono::seconds(30);
  const Case cases[] = {
      {file, 5, later, "12345"},
      {dir.Sub("link.js"), 100, later, "12345"},
      {file, 4, later, std::nullopt},
      {file, 5, Clock::now() - std::chrono::seconds(1), std::nullopt},
      {dir.Sub("fifo"), 100, later, std::nullopt},
      {"/dev/zero", 100, later, std::nullopt},
      {dir.Sub("sub"), 100, later, std::nullopt},
      {dir.Sub("missing"), 100, later, std::nullopt},
      {"", 100, later, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReadRegularFile(c.path, c.cap, c.deadline), c.want)
        << c.path << " cap " << c.cap;
  }
  std::optional<RegularFile> f = RegularFile::Open(file);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->size(), 5);
  EXPECT_GT(f->mtime_ns(), 0);
  // A file that grew past the cap after it was opened is still refused.
  dir.Write("a.js", "1234567890");
  EXPECT_EQ(f->ReadAll(5), std::nullopt);
}

}  // namespace
}  // namespace kst::integrations::lib
