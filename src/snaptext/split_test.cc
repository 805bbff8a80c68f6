/*
 * Feeds generated pages to SplitParts and checks the parts down to their exact text, with sizes
 * chosen so that the budget sums can be done by hand. Element builds markup of a known length, and
 * the expected counts follow from the slack that Plan adds to each node. The later tests take
 * Plan, Describe and U16Positions on their own, since the placing of nodes, the labels in comments
 * and the measuring of parts rest on them.
 */
#include "snaptext/split.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "js/strings.h"
#include "js/value.h"
#include "snaptext/fixture_test.h"

namespace kst::snaptext {
namespace {

// An element of exactly `size` UTF-16 units: <tag>marker xxx…</tag>.
std::string Element(std::string_view tag, std::string_view marker, int size) {
  // Bytes stand for units here, so tag and marker must be ASCII. The 3 covers "</" and ">": a p of
  // size 100 is 3 + 93 + 4. If the tags and marker alone exceed the size, no filler is added and
  // the element comes out longer than asked.
  std::string out = "<" + std::string(tag) + ">" + std::string(marker);
  const int rest =
      size - static_cast<int>(out.size()) - static_cast<int>(tag.size()) - 3;
  out += std::string(static_cast<size_t>(std::max(rest, 0)), 'x');
  return out + "</" + std::string(tag) + ">";
}

using testing::Count;

// Uses at(), so a missing child throws instead of reading past the end.
const Node& Child(const Node& n, size_t i) { return *n.children.at(i); }

TEST(SplitParts, WithinBudgetComesBackWhole) {
  // Control characters, invalid bytes and emoji pass through untouched; an
  // emoji counts two units.
  std::string small =
      "<p>\x02"
      "1:2\x02 \x01"
      "0\x01 \xff \U0001F600</p>";
  // The room is 60000 - 900 = 59100 units, far above this text, so it is returned before any
  // parsing.
  EXPECT_EQ(SplitParts(small, 60000, 900), std::vector<std::string>{small});
  std::string exact = "<b>";
  // 3 + 29546 * 2 + 5 = 59100 units, exactly the room. The text has about twice as many bytes, so
  // a limit counted in bytes would cut it.
  for (int i = 0; i < 29546; ++i) exact += "\U0001F600";
  exact += "</b>a";
  ASSERT_EQ(js::Len(exact), 59100);
  EXPECT_EQ(SplitParts(exact, 60000, 900), std::vector<std::string>{exact});
  // Eight more units force a split. The b element moves to part 2, and as it has no children to
  // move out in turn, that part is kept whole although its header takes it past the budget.
  EXPECT_EQ(SplitParts(exact + "<i>a</i>", 60000, 900).size(), 2u);
}

TEST(SplitParts, BudgetWithoutRoomGivesTheWholeText) {
  std::string html = "<div>";
  for (int i = 0; i < 100; ++i) html += Element("p", "", 100);
  html += "</div>";
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The differences are zero, negative, infinite, not a number, or 0.5, which is below one unit.
  // NaN needs its own check: it fails both the "below 1" and the "long enough" comparison, and
  // would go on to be converted to an integer.
  struct Case {
    double budget, reserve;
  } cases[] = {{900, 900},   {100, 900}, {0, 0},    {-5, 0},   {nan, 0},
               {60000, nan}, {inf, 0},   {0, -inf}, {-inf, 0}, {900.5, 900}};
  for (const Case& c : cases) {
    EXPECT_EQ(SplitParts(html, c.budget, c.reserve),
              std::vector<std::string>{html})
        << c.budget << " - " << c.reserve;
  }
}

TEST(SplitParts, TwoHundredSections) {
  std::string html =
      "<!doctype "
      "html>\n<html><head><style>.s{color:red}</style></head><body>\n";
  for (int i = 0; i < 200; ++i) {
    html += Element("section", "s" + std::to_string(i) + " ", 1000) + "\n";
  }
  html += "</body></html>\n";
  const std::vector<std::string> parts = SplitParts(html, 60000, 900);
  ASSERT_GE(parts.size(), 3u);
  for (const std::string& part : parts) EXPECT_LE(js::Len(part), 59100);

  // Part 1: html's own tags (13 units) + 110, the whole head (41) + 110,
  // the opened body's own text (214) + 220, then 1000 + 110 per section:
  // (59100 - 708) / 1110 = 52 sections.
  const std::string& first = parts[0];
  EXPECT_TRUE(first.starts_with("<!doctype html>\n<html><head><style>"));
  EXPECT_TRUE(first.ends_with("</body></html>\n"));
  // The label in the reference also contains "<section>", so the s of the marker is included to
  // count real sections only.
  EXPECT_EQ(Count(first, "<section>s"), 52);
  EXPECT_NE(first.find("s51 x"), std::string::npos);
  // Only white space stands between the moved sections, so they form one run with a single
  // reference.
  EXPECT_EQ(Count(first, "<!--"), 1);
  const std::string want_ref =
      "<!-- @1\u2013@148 148 elements (<section>), 148 KB: parts 2\u2013" +
      std::to_string(parts.size()) + " -->";
  EXPECT_NE(first.find(want_ref), std::string::npos)
      << first.substr(first.size() - 300);

  // Later parts: the moved sections in order, each after its header, as
  // many to a part as fit.
  int next = 52, piece = 1;
  for (size_t p = 1; p < parts.size(); ++p) {
    const std::string& part = parts[p];
    size_t at = 0;
    // Each turn consumes a header, a section and its line end, so stray text between pieces would
    // fail the next header comparison.
    while (at < part.size()) {
      const std::string header =
          "<!-- @" + std::to_string(piece) + ", inside <body> -->\n";
      ASSERT_EQ(part.compare(at, header.size(), header), 0) << "part " << p + 1;
      at += header.size();
      const std::string section =
          Element("section", "s" + std::to_string(next) + " ", 1000);
      ASSERT_EQ(part.compare(at, section.size(), section), 0);
      at += section.size() + 1;
      ++next;
      ++piece;
    }
    // The last part may be short. Any other must be too full for the piece that opens the next
    // one, by the same sum that Run uses: size + length so far + 1 against the budget. Part 2
    // takes 57 sections, 9 at 1028 units and 48 at 1029, which makes 58644.
    if (p + 1 < parts.size()) {
      const int64_t next_size =
          static_cast<int64_t>(
              ("<!-- @" + std::to_string(piece) + ", inside <body> -->\n")
                  .size()) +
          1000;
      EXPECT_GT(js::Len(part) + next_size + 1, 59100)
          << "part " << p + 1 << " had room";
    }
  }
  EXPECT_EQ(next, 200);
}

// Opening the root and the ul takes 110 + 18 + 220 = 348 of 700 units, and the 352 left are less
// than the 410 an li needs. A moved li takes 25 + 300 + 1 = 326 in its part, so two fit and a
// third does not. White space inside a run is dropped, but the " x " stays and splits the run in
// two.
TEST(SplitParts, RunsReferencesAndLaterParts) {
  // Every li is moved out of part 1; two fit in each later part.
  const std::string html = "<ul>\n" + Element("li", "a", 300) + "\n" +
                           Element("li", "b", 300) + " x " +
                           Element("li", "c", 300) + "\n  " +
                           Element("li", "d", 300) + "\n</ul>";
  const std::vector<std::string> parts = SplitParts(html, 700, 0);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0],
            "<ul><!-- @1\u2013@2 2 elements (<li>), 0.6 KB: part 2 --> x "
            "<!-- @3\u2013@4 2 elements (<li>), 0.6 KB: part 3 -->\n</ul>");
  EXPECT_EQ(parts[1], "<!-- @1, inside <ul> -->\n" + Element("li", "a", 300) +
                          "\n<!-- @2, inside <ul> -->\n" +
                          Element("li", "b", 300) + "\n");
  EXPECT_TRUE(parts[2].starts_with("<!-- @3, inside <ul> -->\n<li>c"));
}

// The h1 uses up part 1, so the section moves out whole as piece 1. At 3036 units it is too large
// for a part as well, so it is opened there: two paragraphs stay, and the other eight become
// pieces 2 to 9, taken later by the same loop.
TEST(SplitParts, OversizedPieceIsSplitAgain) {
  std::string section = "<section class=\"big--one\">";
  for (int i = 0; i < 10; ++i)
    section += Element("p", "p" + std::to_string(i) + " ", 300);
  section += "</section>";
  const std::string html =
      "<div>" + Element("h1", "", 500) + section + "</div>";
  const std::vector<std::string> parts = SplitParts(html, 1000, 0);
  ASSERT_GE(parts.size(), 3u);
  // The dashes are broken up only inside comments; the section's own tag in part 2 keeps
  // "big--one" as written.
  EXPECT_NE(parts[0].find(
                "<!-- @1 <section class=\"big- -one\">, 3.0 KB: part 2 -->"),
            std::string::npos)
      << parts[0];
  // Part 2 is the section's frame, with references to its own paragraphs.
  EXPECT_TRUE(parts[1].starts_with(
      "<!-- @1, inside <div> -->\n<section class=\"big--one\">"))
      << parts[1];
  EXPECT_NE(parts[1].find("elements (<p>)"), std::string::npos) << parts[1];
  EXPECT_TRUE(parts[1].ends_with("</section>\n"));
  int paragraphs = 0;
  for (size_t p = 0; p < parts.size(); ++p) {
    EXPECT_LE(js::Len(parts[p]), 1000) << "part " << p + 1;
    if (p >= 2) {
      EXPECT_NE(parts[p].find(", inside <section class=\"big- -one\"> -->"),
                std::string::npos);
    }
    // Matching "<p>p" leaves out the "<p>" in labels, so ten means that no paragraph was lost or
    // written twice.
    paragraphs += Count(parts[p], "<p>p");
  }
  EXPECT_EQ(paragraphs, 10);
}

TEST(SplitParts, Labels) {
  // The label names at most three distinct tags and shows a fourth as an ellipsis. The size loses
  // its decimal at 10000 units, so 9999 still rounds to "10.0 KB" while 10000 reads "10 KB".
  struct Case {
    std::string body;
    std::string want;  // in part 1
  } cases[] = {
      {Element("li", "", 300) + Element("p", "", 300) +
           Element("div", "", 300) + Element("span", "", 300),
       "@1\u2013@4 4 elements (<li> <p> <div>\u2026), 1.2 KB:"},
      {Element("li", "", 300) + Element("li", "", 300) + Element("p", "", 300),
       "@1\u2013@3 3 elements (<li> <p>), 0.9 KB:"},
      {Element("article", "", 9999), "@1 <article>, 10.0 KB: part 2 -->"},
      {Element("article", "", 10000), "@1 <article>, 10 KB: part 2 -->"},
      // Tag names are the page's text: they must not close the comment.
      {Element("x--", "", 300) + Element("y", "", 300),
       "2 elements (<x- -> <y>)"},
  };
  for (const Case& c : cases) {
    // With 400 units, opening main leaves 57, so each child moves out and part 1 shows just the
    // reference.
    const std::vector<std::string> parts =
        SplitParts("<main>" + c.body + "</main>", 400, 0);
    EXPECT_NE(parts[0].find(c.want), std::string::npos) << parts[0];
    // A tag name that closed its comment early would leave more closings than openings.
    EXPECT_EQ(Count(parts[0], "<!--"), Count(parts[0], "-->")) << parts[0];
  }
}

TEST(SplitParts, HostileInputsEnd) {
  std::string deep;
  // An opened div costs 21 + 220 units in Plan, so part 1 holds about 244 levels. The rest moves
  // out as one nested piece, which is split again in the same way, part after part.
  for (int i = 0; i < 100000; ++i) deep += "<div class=\"a\">";
  deep += "x";
  for (int i = 0; i < 100000; ++i) deep += "</div>";
  const std::vector<std::string> parts = SplitParts(deep, 60000, 900);
  EXPECT_GT(parts.size(), 10u);
  for (const std::string& part : parts) EXPECT_LE(js::Len(part), 59100);

  // A budget of one unit: nothing fits, every element gets a part of its
  // own, and the split still ends.
  std::string page = "<html><body>";
  for (int i = 0; i < 200; ++i) page += "<p><b>x</b><i>y</i></p>";
  page += "</body></html>";
  // The page has 602 elements: html, body, 200 p, and a b and an i in each p. The bound leaves
  // some slack above that.
  EXPECT_LE(SplitParts(page, 1, 0).size(), 802u);
}

// The 60% limit for a style is 36000 units here. The first style would bring the total to 121 +
// 40000, the second to exactly 36000, which is allowed, and the third to 36001. In the last case
// the aside is decided before the b; going depth first, the b would have taken its room.
TEST(Plan, StyleElementsAndOpening) {
  const int64_t kBudget = 60000;
  struct Case {
    std::string name;
    std::string inner;
    int64_t budget;
    std::vector<std::string> want;  // the state of each node, in document order
  } cases[] = {
      {"a large style moves out though it would fit",
       Element("style", "", 40000),
       kBudget,
       {"none"}},
      // <div></div> is 11 units: 11 + 110 + 5769 + 110 = 6000 before it.
      {"a smaller one stays while the total is within 60%",
       Element("p", "", 5769) + Element("style", "", 30000),
       kBudget,
       {"full", "full"}},
      {"but not past it",
       Element("p", "", 5770) + Element("style", "", 30000),
       kBudget,
       {"full", "none"}},
      // The section is opened; its children wait behind the aside.
      {"breadth first",
       "<section>" + Element("b", "", 50) + Element("i", "", 300) +
           "</section>" + Element("aside", "", 100),
       590,
       {"open", "none", "none", "full"}},
  };
  for (const Case& c : cases) {
    const std::string html = "<div>" + c.inner + "</div>";
    // The plan is keyed by node address, so the tree has to stay alive while the plan is looked
    // up.
    const Tree tree = ParseHTML(html);
    const U16Positions pos(html);
    const Node& div = Child(tree.root(), 0);
    const PlanStates plan = Plan(pos, div, c.budget);
    EXPECT_EQ(plan.at(&div), PlanState::kOpen);
    std::vector<std::string> got;
    // Visits the nodes below div in document order, which differs from the order in which Plan
    // decides them. A node without an entry is one that moves out.
    Walk(div, [&](const Node& n) {
      auto it = plan.find(&n);
      got.push_back(it == plan.end()                 ? "none"
                    : it->second == PlanState::kOpen ? "open"
                                                     : "full");
    });
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(Describe, ShortOpeningTag) {
  // Only class=" after white space counts, so neither data-class nor the single-quoted class is
  // used. A class of blanks adds nothing, and the 40-unit cut comes before the dashes are broken
  // up.
  struct Case {
    std::string html, want;
  } cases[] = {
      {"<div class=\" a  b c \">", "<div class=\"a b\">"},
      {"<div>", "<div>"},
      {"<div class=\"  \">", "<div>"},
      {"<div data-class=\"x\" class='y'>", "<div>"},
      {"<a class=\"btn--primary\">", "<a class=\"btn- -primary\">"},
      {"<p class=\"" + std::string(50, 'k') + "\">",
       "<p class=\"" + std::string(40, 'k') + "\u2026\">"},
  };
  for (const Case& c : cases) {
    const Tree tree = ParseHTML(c.html);
    EXPECT_EQ(Describe(Child(tree.root(), 0)), c.want) << c.html;
  }
  // This is the parent shown in a piece's header when the piece hangs directly from the root.
  EXPECT_EQ(Describe(ParseHTML("").root()), "<#root>");
}

TEST(U16Positions, CountsUnits) {
  // The literal is broken before b because a hex escape would otherwise take in that letter as
  // another digit.
  const std::string text =
      "a\u00E9\U0001F600\xff"
      "b";
  const U16Positions pos = NewU16(text);
  // Every byte of a character gives the position where that character starts: the two bytes of the
  // é give 1 and the four of the emoji give 2. The emoji counts two units and the invalid byte
  // one, so the whole text is 6.
  const std::vector<int64_t> want = {0, 1, 1, 2, 2, 2, 2, 4, 5, 6};
  for (size_t i = 0; i <= text.size(); ++i) EXPECT_EQ(pos.At(i), want[i]) << i;
  // ASCII text has no table, so the byte offset itself comes back.
  EXPECT_EQ(NewU16("abc").At(3), 3);
}

}  // namespace
}  // namespace kst::snaptext
