#include "base/descriptor_limit.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <sys/resource.h>

#include <algorithm>
#include <optional>

#include "base/subprocess.h"
#include "testkit/skip.h"

namespace kst {
namespace {

TEST(DescriptorLimitTest, TheSoftLimitRisesToTheHardOne) {
  rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max < 128) {
    KST_SKIP("the hard limit of open files is " +
             std::to_string(saved.rlim_max) +
             ", below the 128 the test lowers the soft one from");
  }
  rlimit low = saved;
  low.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  for (int time = 0; time < 2; ++time) {  // the second finds it raised
    SCOPED_TRACE(time);
    ASSERT_TRUE(RaiseDescriptorLimit());
    rlimit now;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
    EXPECT_EQ(now.rlim_max, saved.rlim_max);
#if defined(__APPLE__)
    EXPECT_EQ(now.rlim_cur, std::min<rlim_t>(saved.rlim_max, OPEN_MAX));
#else
    EXPECT_EQ(now.rlim_cur, saved.rlim_max);
#endif
  }
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
}

// What a child gets: the soft limit this process had before raising it,
// while the raise holds; once someone else sets the limit, that.
TEST(DescriptorLimitTest, ChildrenGetTheSoftLimitThisProcessStartedWith) {
  rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max < 2048) {
    KST_SKIP("the hard limit of open files is " +
             std::to_string(saved.rlim_max) +
             ", below the 2048 the test raises the soft one to");
  }
  auto child_limit = [] {
    RunOptions o;
    o.argv = {"/bin/sh", "-c", "ulimit -Sn"};
    Result<ProcessResult> r = RunProcess(o);
    return r ? r->out : r.error().message();
  };
  rlimit low = saved;
  low.rlim_cur = 1024;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  ASSERT_TRUE(RaiseDescriptorLimit());
  EXPECT_EQ(child_limit(), "1024\n");
  std::optional<rlimit> given = ChildDescriptorLimit();
  ASSERT_TRUE(given);
  EXPECT_EQ(given->rlim_cur, 1024u);
  EXPECT_EQ(given->rlim_max, saved.rlim_max);
  // Raised already: a second raise changes nothing.
  ASSERT_TRUE(RaiseDescriptorLimit());
  EXPECT_EQ(child_limit(), "1024\n");
  // A limit set since is the child's, not the one found at the raise.
  low.rlim_cur = 1500;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  EXPECT_EQ(child_limit(), "1500\n");
  EXPECT_FALSE(ChildDescriptorLimit());
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
}

}  // namespace
}  // namespace kst
