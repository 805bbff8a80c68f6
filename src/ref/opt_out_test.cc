/*
 * Checks the two ways counting can be off, the environment variable and the marker file, and what
 * opting out leaves on disk. Temporary directories serve as the user's home and the program's, so
 * the marker's path can be checked in its shortened and its full form.
 */
#include "ref/opt_out.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "ref/record.h"
#include "testkit/testkit.h"

namespace kst::ref {
namespace {

TEST(OptOut, TheVariable) {
  // The whole trimmed value must match: " YeS\t" becomes "YeS" and passes, while "enabled" equals
  // none of the accepted words.
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {" YeS\t", true}, {"1", true},           {"TRUE", true},
      {"on", true},     {"0", false},          {"enabled", false},
      {"", false},      {std::nullopt, false},
  };
  for (const auto& [value, want] : cases) {
    testkit::ScopedEnv env("KESTRINE_NO_COUNTS", value);
    EXPECT_EQ(EnvCountsOff(), want) << value.value_or("(unset)");
  }
}

TEST(OptOut, TheMarkerRemembersIt) {
  testkit::TempDir tmp;
  testkit::ScopedEnv user_home("HOME", tmp.path());
  // Missing parents are made too.
  testkit::ScopedEnv home("KESTRINE_HOME", tmp.Sub("a/b/.kestrine"));
  // With the variable unset, CountsOff depends on the marker alone.
  testkit::ScopedEnv unset("KESTRINE_NO_COUNTS", std::nullopt);
  // Gives OptOut an attribution file to delete.
  ASSERT_TRUE(Store("friend-1"));
  EXPECT_FALSE(CountsOff());

  OptOut();
  EXPECT_TRUE(CountsOff());
  EXPECT_FALSE(std::filesystem::exists(RefFile()));
  struct stat st;
  ASSERT_EQ(stat(NoCountsFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(NoCountsShown(), "~/a/b/.kestrine/no-counts");

  // Opting out into a home that does not exist yet.
  testkit::ScopedEnv fresh("KESTRINE_HOME", tmp.Sub("new/.kestrine"));
  // The new home has no marker, so the earlier opt-out does not count here.
  EXPECT_FALSE(CountsOff());
  OptOut();
  EXPECT_TRUE(CountsOff());
  ASSERT_EQ(stat(tmp.Sub("new/.kestrine").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Outside the user's home the path is shown as it is.
  testkit::ScopedEnv elsewhere("HOME", "/nonexistent-home");
  EXPECT_EQ(NoCountsShown(), tmp.Sub("new/.kestrine/no-counts"));
}

}  // namespace
}  // namespace kst::ref
