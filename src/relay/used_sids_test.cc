#include "relay/used_sids.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/file.h"
#include "testkit/testkit.h"

namespace kst::relay {
namespace {

// Claim's answer as a word, for tables.
std::string Claimed(UsedSids& used, const std::string& peer,
                    const std::string& sid) {
  Result<bool> r = used.Claim(peer, sid);
  if (!r) return "error";
  return *r ? "fresh" : "used";
}

TEST(UsedSidsTest, AnIdServesOnceWithEachDeviceForGood) {
  testkit::TempDir home;
  {
    UsedSids used(home.path());
    EXPECT_EQ(Claimed(used, "dev_a", "sid-one-aaaaaaaaa"), "fresh");
    EXPECT_EQ(Claimed(used, "dev_a", "sid-one-aaaaaaaaa"), "used");
    // The same id with another device makes other keys.
    EXPECT_EQ(Claimed(used, "dev_b", "sid-one-aaaaaaaaa"), "fresh");
  }
  struct stat st;
  ASSERT_EQ(stat(UsedSidsPath(home.path()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A hub started anew remembers them.
  UsedSids again(home.path());
  EXPECT_EQ(Claimed(again, "dev_a", "sid-one-aaaaaaaaa"), "used");
  EXPECT_EQ(Claimed(again, "dev_b", "sid-one-aaaaaaaaa"), "used");
  EXPECT_EQ(Claimed(again, "dev_a", "sid-two-aaaaaaaaa"), "fresh");
}

TEST(UsedSidsTest, ATornLastLineSpoilsNoLaterId) {
  testkit::TempDir home;
  {
    UsedSids used(home.path());
    ASSERT_EQ(Claimed(used, "dev_a", "sid-one-aaaaaaaaa"), "fresh");
  }
  // A write cut short by a crash.
  Result<std::string> text = ReadFile(UsedSidsPath(home.path()));
  ASSERT_TRUE(text);
  ASSERT_TRUE(WriteFileAtomic(UsedSidsPath(home.path()),
                              *text + R"(["dev_a","sid-tw)"));
  {
    UsedSids used(home.path());
    EXPECT_EQ(Claimed(used, "dev_a", "sid-one-aaaaaaaaa"), "used");
    EXPECT_EQ(Claimed(used, "dev_a", "sid-two-aaaaaaaaa"), "fresh");
  }
  UsedSids later(home.path());
  EXPECT_EQ(Claimed(later, "dev_a", "sid-two-aaaaaaaaa"), "used");
}

TEST(UsedSidsTest, IdsThatCannotBeReadOrNotedAreRefused) {
  testkit::TempDir home;
  // A folder where the file belongs: it can be neither read nor appended.
  ASSERT_EQ(mkdir(UsedSidsPath(home.path()).c_str(), 0700), 0);
  UsedSids used(home.path());
  EXPECT_EQ(Claimed(used, "dev_a", "sid-one-aaaaaaaaa"), "error");
}

TEST(UsedSidsTest, ManyAtOnceAreNotedTogether) {
  testkit::TempDir home;
  UsedSids used(home.path());
  ASSERT_EQ(Claimed(used, "dev_a", "sid-one-aaaaaaaaa"), "fresh");
  Result<std::vector<bool>> fresh =
      used.ClaimAll({{"dev_a", "sid-one-aaaaaaaaa"},
                     {"dev_b", "sid-one-aaaaaaaaa"},
                     {"dev_c", "sid-two-aaaaaaaaa"},
                     {"dev_b", "sid-one-aaaaaaaaa"}});
  ASSERT_TRUE(fresh);
  // Used before, new, new, and given twice: new the first time only.
  EXPECT_EQ(*fresh, (std::vector<bool>{false, true, true, false}));
  UsedSids again(home.path());
  EXPECT_EQ(Claimed(again, "dev_b", "sid-one-aaaaaaaaa"), "used");
  EXPECT_EQ(Claimed(again, "dev_c", "sid-two-aaaaaaaaa"), "used");
  // Three lines: nothing was noted twice.
  EXPECT_EQ(ReadFile(UsedSidsPath(home.path())).value_or("").size(),
            3 * std::string(R"(["dev_a","sid-one-aaaaaaaaa"])"
                            "\n")
                    .size());
}

}  // namespace
}  // namespace kst::relay
