#include "base/regular_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/file.h"
#include "testkit/testkit.h"

namespace kst {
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
    std::string want;  // the content, or the error's text
    bool ok;
  };
  const auto later = Clock::now() + std::chrono::seconds(30);
  const auto past = Clock::now() - std::chrono::seconds(1);
  const Case cases[] = {
      {file, 5, later, "12345", true},
      {dir.Sub("link.js"), 100, later, "12345", true},
      {file, 4, later, file + ": larger than 4 bytes", false},
      {file, 5, past, file + ": not read in time", false},
      {dir.Sub("fifo"), 100, later, dir.Sub("fifo") + ": not a regular file",
       false},
      {"/dev/zero", 100, later, "/dev/zero: not a regular file", false},
      {dir.Sub("sub"), 100, later, dir.Sub("sub") + ": not a regular file",
       false},
      {dir.Sub("missing"), 100, later,
       dir.Sub("missing") + ": No such file or directory", false},
      {"", 100, later, ": No such file or directory", false},
  };
  for (const auto& c : cases) {
    Result<std::string> got = ReadRegularFile(c.path, c.cap, c.deadline);
    EXPECT_EQ(got.has_value(), c.ok) << c.path << " cap " << c.cap;
    EXPECT_EQ(got ? *got : got.error().message(), c.want)
        << c.path << " cap " << c.cap;
  }
  // A file that is not there says so in a way a caller can tell apart.
  Result<RegularFile> missing = RegularFile::Open(dir.Sub("missing"));
  ASSERT_FALSE(missing);
  const FileFailure* failure = missing.error().Find<FileFailure>();
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->err, ENOENT);

  Result<RegularFile> f = RegularFile::Open(file);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->size(), 5);
  EXPECT_GT(f->mtime_ns(), 0);
  // A file that grew past the cap after it was opened is still refused.
  dir.Write("a.js", "1234567890");
  EXPECT_FALSE(f->ReadAll(5));
}

}  // namespace
}  // namespace kst
