/*
 * Tables of literal inputs and expected results pin down how the style sheet reader splits,
 * decodes and matches text. Most tests loop over such a table and stream the input into the
 * failure message, so a failing row names itself. Items are flattened to a string first, which
 * lets one comparison cover their order, text and bodies.
 */
#include "snaptext/css_syntax.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kst::snaptext {
namespace {

using Strings = std::vector<std::string>;

// "pre{body}" or "pre;" per item, joined with '|'.
std::string DumpItems(const std::vector<CssItem>& items) {
  std::string out;
  for (const CssItem& item : items) {
    if (!out.empty()) out += '|';
    out += item.pre;
    // The body is a view into the parsed text, so items must be dumped while that text is alive;
    // here the case table owns it.
    out += item.has_body ? "{" + std::string(item.body) + "}" : ";";
  }
  return out;
}

// In the row ending in U+00E9 the dropped last character is two bytes long, so the cut has to
// respect UTF-8 and not just remove one byte.
TEST(CssItems, Splits) {
  struct Case {
    std::string css, want;
  } cases[] = {
      {"a{x}\n b , c { y }", "a{x}|b , c{ y }"},
      {"@import \"x;y\";a{}", "@import \"x;y\";|a{}"},
      {"@charset 'a'; @layer x, y;", "@charset 'a';|@layer x, y;"},
      // Comments are cut at this level only; inside a block they stay.
      {"a/* c */b{x/* } */}", "ab{x/* }"},
      {"a{b{c}}d{}", "a{b{c}}|d{}"},
      {"a{\"}\" '{'}", "a{\"}\" '{'}"},
      // A stray '}' drops what came before it.
      {"x}y{z}", "y{z}"},
      // An unclosed block takes the rest but its last character.
      {"a{xy", "a{x}"},
      {"a{", "a{}"},
      {"a{x\u00E9", "a{x}"},
      // An unterminated comment ends the sheet.
      {"a{x}b/* c{d}", "a{x}|b;"},
      {"  ", ""},
      {"tail", "tail;"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DumpItems(CssItems(c.css)), c.want) << c.css;
  }
}

// Pieces come back as written apart from trimming: quotes stay, and so does the backslash of an
// escaped comma.
TEST(SplitTop, RespectsNesting) {
  struct Case {
    std::string text;
    char sep;
    Strings want;
  } cases[] = {
      {"a, b ,,c", ',', {"a", "b", "c"}},
      {":is(a,b),[x=\",\"],c", ',', {":is(a,b)", "[x=\",\"]", "c"}},
      {"'a,b',c\\,d,e", ',', {"'a,b'", "c\\,d", "e"}},
      {"color:red;background:url(a;b); ;",
       ';',
       {"color:red", "background:url(a;b)"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(SplitTop(c.text, c.sep), c.want) << c.text;
}

// Names inside parentheses are left out because :not(.b) or :is(.a, .b) does not require them. In
// "[svg|href]" the prefix is dropped, while in "[ lang|=en ]" the '|' belongs to the operator.
TEST(Needs, NamesOutsideParentheses) {
  struct Case {
    std::string selector;
    Strings classes, ids, types, attrs;
  } cases[] = {
      {".a .b", {"a", "b"}, {}, {}, {}},
      {".a:not(.b)", {"a"}, {}, {}, {}},
      {":is(.a, .b) .c::before", {"c"}, {}, {}, {}},
      {"DIV#main > p.x[data-Y=\"1\"]:hover",
       {"x"},
       {"main"},
       {"div", "p"},
       {"data-y"}},
      {".a\\:b", {"a:b"}, {}, {}, {}},
      {".\\31 0", {"10"}, {}, {}, {}},
      {"#\\#x", {}, {"#x"}, {}, {}},
      {"[ lang|=en ]", {}, {}, {}, {"lang"}},
      {"[svg|href][ title ]", {}, {}, {}, {"href", "title"}},
      {"[data-x=\"a]b\"]", {}, {}, {}, {"data-x"}},
      {"*, 50%, & > *", {}, {}, {}, {}},
      {".\u00E9t\u00E9", {"\u00E9t\u00E9"}, {}, {}, {}},
  };
  for (const Case& c : cases) {
    const SelectorNeeds got = Needs(c.selector);
    EXPECT_EQ(got.classes, c.classes) << c.selector;
    EXPECT_EQ(got.ids, c.ids) << c.selector;
    EXPECT_EQ(got.types, c.types) << c.selector;
    EXPECT_EQ(got.attrs, c.attrs) << c.selector;
  }
}

// No time is measured: a quadratic scan would show only as a very slow run, at 200000 characters
// some 40 billion steps.
TEST(Needs, HostileSelectorsStayLinear) {
  const size_t n = 200000;
  for (const std::string& s :
       {std::string(n, '['), std::string(n, '('), "[" + std::string(n, '"'),
        std::string(n / 2, '[') + std::string(n / 2, '\''), [&] {
          // Each 8-character unit opens a bracket whose only ']' is quoted, so no bracket ever
          // closes.
          std::string s;
          while (s.size() < n) s += "['[a]'\\\n";
          return s;
        }()}) {
    const SelectorNeeds got = Needs(s);
    EXPECT_LE(got.attrs.size(), n) << s.substr(0, 10);
  }
}

// An escape takes at most six hex digits, so the x after 000041 survives, and the space after \31
// is consumed, giving "10".
TEST(UnescCss, Decodes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"a\\:b", "a:b"},    {"\\31 0", "10"},     {"\\41\\42", "AB"},
      {"\\000041x", "Ax"}, {"\\D800", "\uFFFD"}, {"\\110000", "\uFFFD"},
      {"\\\\", "\\"},      {"end\\", "end\\"},
  };
  for (const Case& c : cases) EXPECT_EQ(UnescCss(c.in), c.want) << c.in;
}

TEST(KeyOf, BeforeTheColon) {
  EXPECT_EQ(KeyOf(" color : red"), " color ");
  EXPECT_EQ(KeyOf("abc"), "ab");
  // The emoji is two UTF-16 units; losing the last leaves half a pair, which becomes U+FFFD.
  EXPECT_EQ(KeyOf("ab\U0001F600"), "ab\uFFFD");
  EXPECT_EQ(AfterColon("a:b:c"), "b:c");
  EXPECT_EQ(AfterColon("abc"), "abc");
}

// The quoted ';' must not end the family value, and names are lowered.
TEST(FontKey, KeepsIdentityDescriptors) {
  EXPECT_EQ(FontKey("font-family: \"A;B\"; src: url(x;y);FONT-WEIGHT: 700 ;"
                    "font-display:swap; font-style:italic"),
            "font-family:\"A;B\";font-weight:700;font-style:italic");
  EXPECT_EQ(FontKey("src:url(x)"), "");
}

// The second row fails on a different neighbour each time: a letter, '-', '_' and a digit.
TEST(Named, WholeIdentifiersOnly) {
  struct Case {
    std::string name, text;
    bool want;
  } cases[] = {
      {"spin", "spin 1s linear", true},
      {"spin", "1s spinner, a-spin, spin_2, spin2", false},
      {"spin", "x,spin", true},
      {"f\u00E9", "a f\u00E9 b", true},
      {"", "anything", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Named(c.name, c.text), c.want) << c.name << " in " << c.text;
  }
}

}  // namespace
}  // namespace kst::snaptext
