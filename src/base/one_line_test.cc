#include "base/one_line.h"

#include <gtest/gtest.h>

#include <string>

namespace kst {
namespace {

TEST(OneLineTest, BreaksAndControlsAreReplacedAndTheLengthCut) {
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  struct Case {
    std::string in;
    size_t max;
    std::string want;
  };
  const Case cases[] = {
      {"studio", 255, "studio"},
      {"", 255, ""},
      {"a\nb\r\nc\td", 255, "a" + r + "b" + r + r + "c" + r + "d"},
      {std::string("x\0y", 3) + "\x1b]0;t\x07\x7f", 255,
       "x" + r + "y" + r + "]0;t" + r + r},
      // C1 controls and the line and paragraph separators in UTF-8.
      {"a\xC2\x85"
       "b\xE2\x80\xA8"
       "c\xE2\x80\xA9",
       255, "a" + r + "b" + r + "c" + r},
      // Other characters, and bytes that are no UTF-8, stay.
      {"caf\xC3\xA9 \xE2\x80\xA6 \xFF\xC2", 255,
       "caf\xC3\xA9 \xE2\x80\xA6 \xFF\xC2"},
      {std::string(300, 'a'), 255, std::string(255, 'a')},
      // A cut never splits a character...
      {"ab\xC3\xA9", 3, "ab"},
      {"a\xE2\x80\xA6", 3, "a"},
      {"a\n", 3, "a"},
      {"a\n", 4, "a" + r},
      {"a\xF0\x9F\x98\x80", 4, "a"},
      // ... but bytes that continue none are cut where they stand, also
      // right behind a whole character or a byte that begins none.
      {"a\x80\x80\x80\x80\x80", 4, "a\x80\x80\x80"},
      {"ab\x80\x80\x80\x80", 4, "ab\x80\x80"},
      {"\xC3\xA9\x80\x80", 3, "\xC3\xA9\x80"},
      {"\xE2\x80\xA6\x80", 3, "\xE2\x80\xA6"},
      {"\xFF\x80\x80", 2, "\xFF\x80"},
      {"\xC0\x80\x80", 1, "\xC0"},
  };
  for (const Case& c : cases) {
    const std::string got = OneLine(c.in, c.max);
    EXPECT_EQ(got, c.want) << testing::PrintToString(c.in);
    EXPECT_TRUE(IsOneLine(got, c.max)) << testing::PrintToString(c.in);
    EXPECT_EQ(IsOneLine(c.in, c.max), got == c.in)
        << testing::PrintToString(c.in);
  }
  // A long name costs what is kept, not what came.
  EXPECT_EQ(OneLine(std::string(4 << 20, '\n'), 255).size(), 255u);
}

}  // namespace
}  // namespace kst
