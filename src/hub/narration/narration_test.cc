#include "hub/narration/narration.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace kst::hub {
namespace {

TEST(RenumberChips, MapsEachLocalChipOnceInOnePass) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string text;
    Pairs pairs;
    std::string want;
  };
  const Case cases[] = {
      // Local 3 and 4 became 4 and 5 over there: the new #4 is not
      // renumbered again as if it were the local #4.
      {"a [element #3] b [element #4]",
       {{"3", "4"}, {"4", "5"}},
       "a [element #4] b [element #5]"},
      {"[element #3] and again [element #3]",
       {{"3", "9"}},
       "[element #9] and again [element #9]"},
      // #30 is not #3, and text that only looks like a chip stays.
      {"[element #30] [element #3 [element #3]",
       {{"3", "1"}},
       "[element #30] [element #3 [element #1]"},
      {"no chips", {{"1", "2"}}, "no chips"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(RenumberChips(c.text, c.pairs), c.want);
  }
}

}  // namespace
}  // namespace kst::hub
