/*
 * Checks that overrides win over the process environment in single lookups, in the full listing
 * and in a child process, and that a batch of changes is never seen half done. The first test
 * walks one set of names through override, replacement and clearing. The second runs a reader
 * thread against a writer that keeps flipping a pair of names.
 */
#include "base/env.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "base/subprocess.h"
#include "testkit/testkit.h"

namespace kst {
namespace {

class EnvTest : public ::testing::Test {
 protected:
  // The table is shared by the whole process, so it is emptied even when a failed ASSERT leaves a
  // test early.
  ~EnvTest() override { ClearEnvOverrides(); }
};

bool Has(const std::vector<std::string>& env, const std::string& entry) {
  return std::ranges::find(env, entry) != env.end();
}

TEST_F(EnvTest, OverridesLieOverTheProcessEnvironment) {
  testkit::ScopedEnv kept("KST_ENV_KEPT", "process");
  testkit::ScopedEnv hidden("KST_ENV_HIDDEN", "process");
  testkit::ScopedEnv changed("KST_ENV_CHANGED", "process");
  const EnvChange changes[] = {{"KST_ENV_HIDDEN", std::nullopt},
                               {"KST_ENV_CHANGED", "override"},
                               {"KST_ENV_NEW", "new"}};
  OverrideEnv(changes);

  EXPECT_EQ(GetEnv("KST_ENV_KEPT"), "process");
  EXPECT_EQ(GetEnv("KST_ENV_HIDDEN"), std::nullopt);
  EXPECT_EQ(GetEnvText("KST_ENV_HIDDEN"), "");
  EXPECT_EQ(GetEnv("KST_ENV_CHANGED"), "override");
  EXPECT_EQ(GetEnv("KST_ENV_NEW"), "new");
  EXPECT_EQ(GetEnv("KST_ENV_NEVER_SET"), std::nullopt);

  const std::vector<std::string> env = CurrentEnvironment();
  EXPECT_TRUE(Has(env, "KST_ENV_KEPT=process"));
  EXPECT_TRUE(Has(env, "KST_ENV_CHANGED=override"));
  EXPECT_FALSE(Has(env, "KST_ENV_CHANGED=process"));
  EXPECT_TRUE(Has(env, "KST_ENV_NEW=new"));
  // Matches on the name alone, so a hidden variable listed with any value, even an empty one, is
  // caught.
  EXPECT_EQ(std::ranges::count_if(env,
                                  [](const std::string& e) {
                                    return e.starts_with("KST_ENV_HIDDEN=");
                                  }),
            0);

  // Children see the environment as the program reads it.
  RunOptions o;
  o.argv = {"/bin/sh", "-c",
            "echo \"$KST_ENV_CHANGED:${KST_ENV_HIDDEN-unset}:$KST_ENV_NEW\""};
  auto r = RunProcess(o);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->out, "override:unset:new\n");

  // A later change replaces an earlier one.
  const EnvChange back[] = {{"KST_ENV_HIDDEN", "again"}};
  OverrideEnv(back);
  EXPECT_EQ(GetEnv("KST_ENV_HIDDEN"), "again");
  ClearEnvOverrides();
  EXPECT_EQ(GetEnv("KST_ENV_CHANGED"), "process");
  EXPECT_EQ(GetEnv("KST_ENV_NEW"), std::nullopt);
}

TEST_F(EnvTest, ReadersNeverSeeHalfAChange) {
  // Two names always change together; a reader must see them agree.
  std::atomic<bool> stop = false;
  std::atomic<int> torn = 0;
  std::thread reader([&] {
    while (!stop) {
      std::vector<std::string> env = CurrentEnvironment();
      const bool a = Has(env, "KST_ENV_PAIR_A=1");
      const bool b = Has(env, "KST_ENV_PAIR_B=1");
      if (a != b) ++torn;
    }
  });
  for (int i = 0; i < 2000; ++i) {
    // Even rounds set both names to 1 and odd rounds hide both, so a listing with just one of them
    // was taken in mid-change.
    std::optional<std::string> v;
    if (i % 2 == 0) v = "1";
    const EnvChange pair[] = {{"KST_ENV_PAIR_A", v}, {"KST_ENV_PAIR_B", v}};
    OverrideEnv(pair);
  }
  // Must come before the join, since the reader loops until it sees this.
  stop = true;
  reader.join();
  EXPECT_EQ(torn, 0);
}

}  // namespace
}  // namespace kst
