#include "testkit/as_root.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kst::testkit {
namespace {

// A user's subordinate ids are found by name or by uid, in the first range
// large enough; a user without one is offered a range that nobody's ids
// overlap, in both files.
TEST(AsRootTest, SubordinateIdsAreFoundOrARangeNobodyHasIsOffered) {
  struct Case {
    std::string name;
    std::string subuid, subgid;
    std::optional<unsigned long> uids;  // where ann's range starts
    std::string offer;                  // the command when she has none
  };
  const std::string offer_first =
      "usermod --add-subuids 100000-165535 --add-subgids 100000-165535 ann";
  const Case cases[] = {
      {"files empty or missing", "", "", std::nullopt, offer_first},
      {"by name", "bob:100000:65536\nann:165536:65536\n",
       "bob:100000:65536\nann:165536:65536\n", 165536, ""},
      {"by uid", "1000:200000:65536\n", "1000:200000:65536\n", 200000, ""},
      {"a range too small, then one large enough",
       "ann:100000:1000\nann:300000:70000\n",
       "ann:100000:1000\nann:300000:70000\n", 300000, ""},
      {"only a range too small, past bob's gids", "ann:100000:1000\n",
       "bob:100000:65536\nann:400000:1000\n", std::nullopt,
       "usermod --add-subuids 401000-466535 --add-subgids 401000-466535 ann"},
      {"lines that are not ranges", "# comment\nann\nann:x:y\n", "",
       std::nullopt, offer_first},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SubordinateRange(c.subuid, "ann", 1000, 65533), c.uids);
    if (!c.uids) {
      EXPECT_EQ(AddSubordinateIds(c.subuid, c.subgid, "ann", kSubordinateIds),
                c.offer);
    }
  }
}

}  // namespace
}  // namespace kst::testkit
