/*
 * Builds a narrations folder with entries of chosen ages in a temporary home, prunes it at a fixed
 * time and looks at what is left. The fixed time keeps the result independent of the real clock.
 */
#include "narrate/prune.h"

#include <sys/time.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "testkit/testkit.h"

namespace kst::narrate {
namespace {

// Sets access and modification time alike, in whole seconds, without following a link.
void SetModified(const std::string& path, double ms) {
  timeval times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(ms / 1000);
  times[0].tv_usec = times[1].tv_usec = 0;
  ASSERT_EQ(lutimes(path.c_str(), times), 0) << path;
}

TEST(PruneTest, RemovesWhatIsOlderThanAWeek) {
  testkit::TempDir home;
  testkit::ScopedEnv env("KESTRINE_HOME", home.path());
  const double now = 2'000'000'000'000;
  const double day = 24 * 60 * 60 * 1000;
  home.Write("narrations/old/recording.wav", "old");
  home.Write("narrations/fresh/recording.wav", "fresh");
  home.Write("narrations/loose.json", "{}");
  home.Write("narrations/edge/recording.wav", "edge");
  // The ages are set after all the writing, because creating a file in a folder renews the
  // folder's own modification time, and that is the time pruning looks at.
  SetModified(home.Sub("narrations/old"), now - 8 * day);
  SetModified(home.Sub("narrations/fresh"), now - 6 * day);
  SetModified(home.Sub("narrations/loose.json"), now - 30 * day);
  // Exactly a week is not more than a week.
  SetModified(home.Sub("narrations/edge"), now - 7 * day);
  PruneRecordings(now);
  namespace fs = std::filesystem;
  EXPECT_FALSE(fs::exists(home.Sub("narrations/old")));
  EXPECT_FALSE(fs::exists(home.Sub("narrations/loose.json")));
  EXPECT_TRUE(fs::exists(home.Sub("narrations/fresh/recording.wav")));
  EXPECT_TRUE(fs::exists(home.Sub("narrations/edge")));
}

// Passes when the call simply returns although the home itself is missing.
TEST(PruneTest, NoDirectoryIsNothingToDo) {
  testkit::TempDir home;
  testkit::ScopedEnv env("KESTRINE_HOME", home.Sub("missing"));
  PruneRecordings(2'000'000'000'000);
}

}  // namespace
}  // namespace kst::narrate
