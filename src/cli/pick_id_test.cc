#include "cli/pick_id.h"

#include <gtest/gtest.h>

namespace kst::cli {
namespace {

TEST(PickIdTest, NumbersAndChipsBecomeHubIds) {
  struct Case {
    std::string word, want;
  };
  const Case cases[] = {
      {"7", "kst_7"},
      {"#7", "kst_7"},
      {"element 7", "kst_7"},
      {"element #7", "kst_7"},
      {"element#7", "kst_7"},
      {"element  12", "kst_12"},
      {"element\t12", "kst_12"},
      // JavaScript's white space beyond ASCII: no-break space, ideographic
      // space, byte order mark.
      {"element\u00a012", "kst_12"},
      {"element\u3000#12", "kst_12"},
      {"element\ufeff12", "kst_12"},
      {"007", "kst_007"},
      // Everything else passes through unchanged.
      {"kst_7", "kst_7"},
      {"7a", "7a"},
      {"Element 7", "Element 7"},
      {"elements 12", "elements 12"},
      {"12 ", "12 "},
      {" 12", " 12"},
      {"#", "#"},
      {"element", "element"},
      {"element #", "element #"},
      {"##7", "##7"},
      {"\u0667", "\u0667"},  // an Arabic-Indic digit is no digit here
      {"element\u200b7", "element\u200b7"},  // a zero-width space is not space
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(PickId(c.word), c.want) << c.word;
}

}  // namespace
}  // namespace kst::cli
