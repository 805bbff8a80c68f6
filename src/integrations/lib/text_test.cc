/*
 * Pins down the edges of Cut, Tilde and Quote: exact lengths, split surrogate pairs, and folders
 * that merely resemble the home.
 */
#include "integrations/lib/text.h"

#include <gtest/gtest.h>

#include "testkit/testkit.h"

namespace kst::integrations::lib {
namespace {

TEST(TextTest, CutKeepsOneLineOfAtMostNUnits) {
  const std::string long_line(300, 'a');
  struct Case {
    std::string text;
    int64_t n;
    std::string want;
  };
  // "abcdef" fits 6 exactly and stays whole; "abcdefg" has 7 units, so 5 are kept and "…" is the
  // sixth.
  const Case cases[] = {
      {long_line, 200, std::string(199, 'a') + "…"},
      {"  two\n\n\n lines\t\u00a0end ", 200, "two lines end"},
      {"abcdef", 6, "abcdef"},
      {"abcdefg", 6, "abcde…"},
      // A character above U+FFFF counts two units.
      {"ab\U0001F600", 4, "ab\U0001F600"},
      // Cut inside the pair: its half comes out as U+FFFD.
      {"ab\U0001F600c", 4, "ab\uFFFD…"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Cut(c.text, c.n), c.want) << c.text;
  }
}

TEST(TextTest, TildeAndQuote) {
  testkit::ScopedEnv home("HOME", "/Users/bob");
  EXPECT_EQ(Tilde("/Users/bob/src/app"), "~/src/app");
  EXPECT_EQ(Tilde("/Users/bob"), "~");
  // Sharing the home's leading characters is not enough; the match must end at a folder boundary.
  EXPECT_EQ(Tilde("/Users/bobby/x"), "/Users/bobby/x");
  EXPECT_EQ(Tilde(""), "");
  EXPECT_EQ(Quote("a \"b\"\n"), R"("a \"b\"\n")");
}

}  // namespace
}  // namespace kst::integrations::lib
