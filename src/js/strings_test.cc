/*
 * Runs the UTF-16 text helpers on literal inputs and compares the results with fixed expected
 * values. Slicing and backward search go through case tables whose failure messages print the
 * inputs, while lengths and trimming are checked directly. Non-ASCII text is spelled as byte
 * escapes.
 */
#include "js/strings.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace kst::js {
namespace {

TEST(StringsTest, Utf16LengthsAndCuts) {
  const std::string emoji = "\xf0\x9f\x98\x80";  // U+1F600
  EXPECT_EQ(Len(emoji), 2);
  // The literal is split because a hex escape takes in every hex digit after it, and "a" is one.
  EXPECT_EQ(Len("\xff"
                "a"),
            2);  // an invalid byte counts one
  EXPECT_EQ(Len("\xc3\xa9"), 1);

  struct Case {
    std::string s;
    int64_t start, end;  // end INT64_MAX: no end
    std::string want;
  };
  const int64_t kNone = std::numeric_limits<int64_t>::max();
  // The emoji fills units 1 and 2, so 1 to 2 cuts its pair and 1 to 3 keeps it; start -3 of 6
  // units means 3.
  const Case cases[] = {
      {"a" + emoji + "b", 1, 2, "\xef\xbf\xbd"},
      {"a" + emoji + "b", 1, 3, emoji},
      {"abcdef", -3, kNone, "def"},
      {"abcdef", -30, 2, "ab"},
      {"abcdef", 4, 2, ""},
      {"abcdef", 2, -1, "cde"},
      {"abc", 10, kNone, ""},
      {"\xff"
       "ab",
       0, 2,
       "\xef\xbf\xbd"
       "a"},
  };
  for (const auto& c : cases) {
    const std::string got =
        c.end == kNone ? Slice(c.s, c.start) : Slice(c.s, c.start, c.end);
    EXPECT_EQ(got, c.want) << c.s << " " << c.start << " " << c.end;
  }
}

TEST(StringsTest, LastIndexOf) {
  struct Case {
    std::string s, search;
    int64_t from, want;
  };
  // An empty search from 400 matches at the length, 5. The emoji's two units put ">" at 2, not at
  // byte 4.
  const Case cases[] = {
      {"a>b>c", ">", 400, 3},
      {"a>b>c", ">", 2, 1},
      {"a>b>c", ">", -1, -1},
      {"a>b>c", "", 400, 5},
      {"a>b>c", "", 2, 2},
      {"ab", "abc", 9, -1},
      {"\xf0\x9f\x98\x80>", ">", 9, 2},
      {"a>b", "x", 9, -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LastIndexOf(c.s, c.search, c.from), c.want)
        << c.s << " " << c.search << " " << c.from;
  }
}

TEST(StringsTest, Whitespace) {
  EXPECT_EQ(Squash(" a\n\t b "), "a b");
  EXPECT_EQ(Trim("\xc2\xa0\xe3\x80\x80x\xef\xbb\xbf"), "x");
  EXPECT_EQ(Trim("\xe2\x80\x8bx"), "\xe2\x80\x8bx");  // U+200B is no space
  EXPECT_EQ(TrimEnd("  x  "), "  x");
  EXPECT_EQ(Trim("\xff "), "\xff");
  EXPECT_EQ(Trim(" \t\n"), "");
}

}  // namespace
}  // namespace kst::js
