#include "base/percent.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kst {
namespace {

using namespace std::string_literals;

// Each text as the three kinds of caller read it: a strict one (a URL
// that must parse), one that keeps a "%" that starts no escape (an
// address as the Mac's URL type or a browser reads it), and a form's
// query, where "+" is a space.
TEST(PercentTest, DecodesEscapesAsEachCallerAsks) {
  struct Case {
    std::string text;
    std::optional<std::string> strict;
    std::string kept;
    std::optional<std::string> form;
  };
  const std::optional<std::string> bad;
  const Case cases[] = {
      {"", "", "", ""},
      {"plain/path.txt", "plain/path.txt", "plain/path.txt", "plain/path.txt"},
      {"a%20b", "a b", "a b", "a b"},
      {"%41%62%7a%7A", "Abzz", "Abzz", "Abzz"},  // either case of hex digit
      {"%00", "\0"s, "\0"s, "\0"s},
      {"a%00b", "a\0b"s, "a\0b"s, "a\0b"s},
      {"%C3%A9t%c3%a9", "été", "été", "été"},
      {"été", "été", "été", "été"},  // bytes above ASCII pass as they are
      {"%FF%FE", "\xff\xfe", "\xff\xfe", "\xff\xfe"},  // not UTF-8: no check
      {"%25", "%", "%", "%"},
      {"%2541", "%41", "%41", "%41"},  // decoded once, not twice
      {"a+b", "a+b", "a+b", "a b"},
      {"a%2Bb+c", "a+b+c", "a+b+c", "a+b c"},
      // Truncated and invalid escapes.
      {"%", bad, "%", bad},
      {"%4", bad, "%4", bad},
      {"100%", bad, "100%", bad},
      {"a%4", bad, "a%4", bad},
      {"%G1", bad, "%G1", bad},
      {"%1G", bad, "%1G", bad},
      {"% 41", bad, "% 41", bad},
      {"%%41", bad, "%A", bad},
      {"%+1", bad, "%+1", bad},
      {"%-1", bad, "%-1", bad},
      {"%41%", bad, "A%", bad},
      {"%41%4", bad, "A%4", bad},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PercentDecode(c.text), c.strict) << c.text;
    EXPECT_EQ(PercentDecode(c.text, {.keep_bad_escapes = true}), c.kept)
        << c.text;
    EXPECT_EQ(PercentDecode(c.text, {.plus_is_space = true}), c.form) << c.text;
  }
  EXPECT_EQ(
      PercentDecode("%+1+", {.keep_bad_escapes = true, .plus_is_space = true}),
      "% 1 ");
}

TEST(PercentTest, FindsTheFirstEscapeThatIsNotOne) {
  const std::pair<std::string, size_t> cases[] = {
      {"", std::string::npos},
      {"abc", std::string::npos},
      {"a%41%7e", std::string::npos},
      {"%", 0},
      {"%4", 0},
      {"ab%zz", 2},
      {"%41%", 3},
      {"%%41", 0},
      {"%2541%", 5},  // the escape's own digits are not looked at again
      {"%41%4g%", 3},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(BadEscapeAt(text), want) << text;
  }
}

// A text is often a view into a longer one (a query cut from its URL, a
// payload from its data URI): an escape that the view's end cuts off is
// no escape, however the bytes beyond it would read.
TEST(PercentTest, AnEscapeCutOffByTheEndOfTheTextIsNone) {
  struct Case {
    std::string whole;
    size_t cut;  // the text is the first `cut` bytes of `whole`
    size_t bad_at;
    std::string kept;  // as a caller that keeps bad escapes reads it
  };
  const Case cases[] = {
      {"%41", 1, 0, "%"},
      {"%41", 2, 0, "%4"},
      {"a%4142", 3, 1, "a%4"},
      {"%41%7e", 5, 3, "A%7"},
  };
  for (const Case& c : cases) {
    const std::string_view text = std::string_view(c.whole).substr(0, c.cut);
    SCOPED_TRACE(std::string(text) + " of " + c.whole);
    EXPECT_EQ(PercentDecode(text), std::nullopt);
    EXPECT_EQ(PercentDecode(text, {.keep_bad_escapes = true}), c.kept);
    EXPECT_EQ(BadEscapeAt(text), c.bad_at);
  }
}

TEST(PercentTest, EncodesAllButLettersDigitsAndTheCallersMarks) {
  struct Case {
    std::string text;
    std::string plain;
    PercentEncoding how;
    std::string want;
  };
  const Case cases[] = {
      {"", "", {}, ""},
      {"aZ09", "", {}, "aZ09"},
      {"a b/c?", "", {}, "a%20b%2Fc%3F"},
      {"/x y.z~", "/-._~", {}, "/x%20y.z~"},
      {"a b+c", "-_.~", {.space_as_plus = true}, "a+b%2Bc"},
      {"a b", " ", {.space_as_plus = true}, "a b"},  // a plain space stays
      {"100%", "", {}, "100%25"},
      {"é", "", {}, "%C3%A9"},
      {"\0\x7f\xff"s, "", {}, "%00%7F%FF"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PercentEncode(c.text, c.plain, c.how), c.want) << c.text;
  }
}

// Every byte, encoded and decoded again, comes back, with a space as "+"
// too when the form's rules are on both ways.
TEST(PercentTest, EveryByteComesBack) {
  std::string bytes;
  for (int b = 0; b < 256; ++b) bytes += static_cast<char>(b);
  const std::string encoded = PercentEncode(bytes, "-_.~");
  EXPECT_EQ(BadEscapeAt(encoded), std::string::npos);
  EXPECT_EQ(PercentDecode(encoded), bytes);
  EXPECT_EQ(PercentDecode(PercentEncode(bytes, "-_.~", {.space_as_plus = true}),
                          {.plus_is_space = true}),
            bytes);
}

}  // namespace
}  // namespace kst
