#include "base/descriptor_limit.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <sys/resource.h>

#include <algorithm>

namespace kst {
namespace {

TEST(DescriptorLimitTest, TheSoftLimitRisesToTheHardOne) {
  rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max < 128)
    GTEST_SKIP() << "a hard limit of " << saved.rlim_max;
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

}  // namespace
}  // namespace kst
