#include "testkit/as_root.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "base/file.h"
#include "testkit/testkit.h"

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

// The probe of a namespace ends with the program it runs and says what the
// run said, also where unshare leaves a helper behind holding its output
// open (util-linux 2.38 where no user namespace may be made), which it
// takes with it; a run that never ends is cut at the limit.
TEST(AsRootTest, TheProbeEndsWithItsProgramAndLeavesNothingBehind) {
  struct Case {
    std::string name;
    std::string script;  // $1 is a file for the pid of what it leaves
    std::chrono::milliseconds limit;
    std::string said;
  };
  const Case cases[] = {
      {"made", "exit 0", std::chrono::seconds(20), ""},
      {"refused, a helper left holding the output",
       "sleep 60 & echo $! > \"$1\"; "
       "echo 'unshare: unshare failed: Operation not permitted' >&2; exit 1",
       std::chrono::seconds(20),
       "unshare: unshare failed: Operation not permitted"},
      {"refused in silence", "exit 3", std::chrono::seconds(20),
       "/bin/sh exited with 3"},
      {"never ending", "sleep 60 & echo $! > \"$1\"; echo started; wait",
       std::chrono::milliseconds(300),
       "/bin/sh did not end within 0.3 s: started"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string left = tmp.Sub("left");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(NamespaceProbe({"/bin/sh", "-c", c.script, "sh", left}, c.limit),
              c.said);
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              c.limit + std::chrono::seconds(5));
    const std::string pid = ReadFile(left).value_or("");
    if (pid.empty()) continue;
    // Gone, or a zombie waiting for whoever adopted it.
    const std::string stat_path =
        "/proc/" + pid.substr(0, pid.find('\n')) + "/stat";
    EXPECT_TRUE(WaitUntil([&] {
      const std::string stat = ReadFile(stat_path).value_or("");
      const size_t paren = stat.rfind(')');
      return paren == std::string::npos || stat.substr(paren + 2, 1) == "Z";
    })) << "what the run left behind still runs";
  }
}

}  // namespace
}  // namespace kst::testkit
