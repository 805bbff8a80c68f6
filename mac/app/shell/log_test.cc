#include "mac/app/shell/log.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "testkit/testkit.h"

namespace kst::mac {
namespace {

using std::chrono::seconds;

platform::Time At(int64_t unix_seconds) {
  return platform::Time(seconds(unix_seconds));
}

TEST(LogTest, TimeIsUtcWithWholeSeconds) {
  // Whatever the machine's time zone says.
  testkit::ScopedEnv tz("TZ", "America/Los_Angeles");
  tzset();
  struct Case {
    platform::Time time;
    std::string want;
  };
  const Case cases[] = {
      {At(1735808703), "2025-01-02T09:05:03Z"},
      {At(1735808703) + std::chrono::milliseconds(999), "2025-01-02T09:05:03Z"},
      {At(0), "1970-01-01T00:00:00Z"},
      {At(951782400), "2000-02-29T00:00:00Z"},
  };
  for (const Case& c : cases) EXPECT_EQ(LogTime(c.time), c.want);
}

TEST(LogTest, FirstLineMakesTheFolderAndLaterLinesAppend) {
  testkit::TempDir tmp;
  const std::string home = tmp.Sub("a/b/home");
  LogFile log(home);
  EXPECT_EQ(log.path(), home + "/mac.log");
  struct stat st;
  ASSERT_EQ(stat(home.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  log.Write("cli: bundled kst /x/kst", At(1735808703));
  EXPECT_EQ(ReadFile(log.path()).value_or("?"),
            "2025-01-02T09:05:03Z cli: bundled kst /x/kst\n");
  log.Write("", At(1735808704));
  log.Write("two\nlines", At(1735808705));
  EXPECT_EQ(ReadFile(log.path()).value_or("?"),
            "2025-01-02T09:05:03Z cli: bundled kst /x/kst\n"
            "2025-01-02T09:05:04Z \n"
            "2025-01-02T09:05:05Z two\nlines\n");
}

TEST(LogTest, KeepsWhatIsThereAndSwallowsFailures) {
  testkit::TempDir tmp;
  tmp.Write("home/mac.log", "older line\n");
  LogFile(tmp.Sub("home")).Write("new", At(1735808703));
  EXPECT_EQ(ReadFile(tmp.Sub("home/mac.log")).value_or("?"),
            "older line\n2025-01-02T09:05:03Z new\n");

  // A file where the home folder should be: nothing written, nothing
  // thrown or printed.
  tmp.Write("blocked", "not a folder");
  LogFile(tmp.Sub("blocked")).Write("lost", At(1735808703));
  EXPECT_EQ(ReadFile(tmp.Sub("blocked")).value_or("?"), "not a folder");
}

TEST(LogTest, ConcurrentFirstLinesAllStandWhole) {
  // Many writers race for the first line of a log that does not exist
  // yet: none may overwrite another's line.
  testkit::TempDir tmp;
  const std::string home = tmp.Sub("home");
  constexpr int kThreads = 8, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      LogFile log(home);  // each its own, as separate processes would be
      for (int i = 0; i < kLines; ++i) {
        log.Write("writer " + std::to_string(t) + " line " + std::to_string(i) +
                      std::string(100, 'x'),
                  At(1735808703));
      }
    });
  }
  for (auto& th : threads) th.join();
  auto text = ReadFile(home + "/mac.log");
  ASSERT_TRUE(text) << text.error().message();
  std::set<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = text->find('\n', start)) != std::string::npos;
       start = nl + 1) {
    lines.insert(text->substr(start, nl - start));
  }
  EXPECT_EQ(start, text->size());
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kLines; ++i) {
      EXPECT_TRUE(lines.contains("2025-01-02T09:05:03Z writer " +
                                 std::to_string(t) + " line " +
                                 std::to_string(i) + std::string(100, 'x')));
    }
  }
}

}  // namespace
}  // namespace kst::mac
