/*
 * Runs small patterns through MustCompile and compares full matches with what JavaScript would
 * answer, then checks that bad patterns end the process. The table pairs cases on either side of
 * each rule, such as a dot inside and outside brackets.
 */
#include "js/regex.h"

#include <gtest/gtest.h>

namespace kst::js {
namespace {

TEST(RegexTest, MatchesAsJavaScriptDoes) {
  struct Case {
    const char* pattern;
    const char* text;
    bool full_match;
  };
  const Case cases[] = {
      {"\\s+", " \t\xc2\xa0\xe3\x80\x80", true},
      {"\\s+", "\xe2\x80\x8b", false},  // U+200B
      {"\\S+", "ab\xe2\x80\x8b", true},
      {"\\S", "\xc2\xa0", false},
      {"a[\\s\\S]*?b", "a\n\r\nb", true},
      {"a.b", "a\tb", true},
      {"a.b", "a\rb", false},
      {"a.b", "a\nb", false},
      {"a.b",
       "a\xe2\x80\xa8"
       "b",
       false},
      {"a.b",
       "a\xe2\x80\xa9"
       "b",
       false},
      {"a.b",
       "a\xc3\xa9"
       "b",
       true},  // one code point, not one byte
      {"[^\\s>]+", "ab", true},
      {"[^\\s>]", "\xc2\xa0", false},
      {"[^\\s>]", ">", false},
      {"[.]", ".", true},
      {"[.]", "x", false},
      {"\\.", ".", true},
      {"\\.", "x", false},
      {"[\\]a]+", "]a", true},
      {"(?i)ABC", "abc", true},
  };
  for (const auto& c : cases) {
    auto re = MustCompile(c.pattern);
    // FullMatch anchors both ends, so "\s+" passes its first case only by consuming all four
    // blanks, two of them multi-byte.
    EXPECT_EQ(RE2::FullMatch(c.text, *re), c.full_match)
        << c.pattern << " on " << c.text << " via "
        << TranslateRegex(c.pattern);
  }
}

TEST(RegexDeathTest, NegatedSpaceInClassStops) {
  // The expected text is itself a regular expression, hence the doubled backslashes.
  EXPECT_DEATH(MustCompile("[\\S]"),
               "js.MustCompile: \\\\S in a class: \\[\\\\S\\]");
  // Translation leaves this pattern unchanged, so the message comes from RE2.
  EXPECT_DEATH(MustCompile("(unclosed"), "missing \\)");
}

}  // namespace
}  // namespace kst::js
