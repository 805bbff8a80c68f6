/*
 * Checks the search against real temporary directories and the summary line against hand-made
 * hits. The first test builds one tree whose files each sit at or just past a limit, then runs a
 * table of texts over it, so a file added there can change the hits of other rows. Separate calls
 * cover an empty root, the fallback to the root and a spent budget.
 */
#include "integrations/lib/sources/textsearch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "testkit/testkit.h"

namespace kst::integrations::lib {
namespace {

std::string HitsText(const std::vector<Hit>& hits) {
  std::string out;
  for (const Hit& h : hits) {
    if (!out.empty()) out += " ";
    out += h.file + ":" + std::to_string(h.line);
  }
  return out;
}

TEST(FindTextTest, LimitsAndSkippedPlaces) {
  testkit::TempDir root;
  root.Write("src/Cart.tsx", std::string(11, '\n') +
                                 "<button>Add to cart</button>\n"
                                 "<b>Add  to cart</b>\n");
  std::string seven;
  for (int i = 0; i < 7; ++i) seven += "seven times\n";
  root.Write("src/Seven.tsx", seven);
  root.Write("src/long.ts", std::string(121, 'x') + "\n");
  // Sorts after Seven.tsx, whose first five lines already fill the list, so this file must not
  // show up in the hits.
  root.Write("src/zz/After.tsx", "seven times\n");
  for (const char* skipped :
       {"src/node_modules/a.ts", "src/dist/a.ts", "src/.git/a.ts",
        "src/.hidden/a.ts", "src/build/a.ts", "src/.dot.ts", "src/a.css"}) {
    // One text in every place to be skipped: dependency, build and hidden folders, a hidden file
    // with a source extension, and an extension that is not searched.
    root.Write(skipped, "never read\n");
  }
  // "src" is depth 0, so folder "8" is depth 8 and still listed, while "9" below it is one too
  // deep.
  root.Write("src/1/2/3/4/5/6/7/8/deep.ts", "eight down\n");
  root.Write("src/1/2/3/4/5/6/7/8/9/deeper.ts", "nine down\n");
  root.Write("src/big.ts", std::string(400001, ' ') + "too big\n");
  // The 9 bytes of "big edge" and its line break bring this file to exactly 400000, the largest
  // size read; big.ts lies above it.
  root.Write("src/edge.ts", std::string(400000 - 9, ' ') + "big edge\n");
  root.Write("lib/in-lib.ts", "second folder\n");
  root.Write("top.ts", "only at the top\n");
  // Names that are no regular files or directories to walk.
  ASSERT_EQ(mkfifo(root.Sub("pipe").c_str(), 0600), 0);
  // The link's name ends in .ts, so the walk does offer it to be opened. Opening a FIFO for
  // reading normally waits for a writer, so a search that did not refuse it could hang here.
  ASSERT_EQ(symlink(root.Sub("pipe").c_str(), root.Sub("src/pipe.ts").c_str()),
            0);
  // This folder lies outside the start folders, so its text could be reached only by following the
  // link in src.
  root.Write("elsewhere/linked.ts", "behind a link\n");
  ASSERT_EQ(
      symlink(root.Sub("elsewhere").c_str(), root.Sub("src/linked").c_str()),
      0);

  struct Case {
    std::string text;
    std::string want;
  };
  // "tim" has exactly 3 units and is searched; "do" has 2 and finds nothing although "eight down"
  // contains it. Likewise 120 x's match inside the line of 121, but 121 are refused for length.
  const Case cases[] = {
      {"Add\n   to \t cart ", "src/Cart.tsx:12"},
      {"seven times",
       "src/Seven.tsx:1 src/Seven.tsx:2 src/Seven.tsx:3 src/Seven.tsx:4 "
       "src/Seven.tsx:5"},
      {"never read", ""},
      {"eight down", "src/1/2/3/4/5/6/7/8/deep.ts:1"},
      {"nine down", ""},
      {"too big", ""},
      {"big edge", "src/edge.ts:1"},
      {"second folder", "lib/in-lib.ts:1"},
      // Only the start folders are walked when one exists.
      {"only at the top", ""},
      {"behind a link", ""},
      {"tim",
       "src/Seven.tsx:1 src/Seven.tsx:2 src/Seven.tsx:3 "
       "src/Seven.tsx:4 src/Seven.tsx:5"},
      {"do", ""},
      {std::string(120, 'x'), "src/long.ts:1"},
      {std::string(121, 'x'), ""},
  };
  // The walk's time limit is out of the way here (a loaded machine under
  // the sanitizers can take longer than it); what it stops is below.
  const std::chrono::seconds plenty(60);
  for (const auto& c : cases) {
    EXPECT_EQ(HitsText(FindText(root.path(), c.text, {}, plenty)), c.want)
        << c.text;
  }
  EXPECT_EQ(HitsText(FindText("", "Add to cart")), "");
  // None of the given folders exists, so the walk starts at the root itself and reaches top.ts,
  // which the default folders hid.
  EXPECT_EQ(
      HitsText(FindText(root.path(), "only at the top", {"nowhere"}, plenty)),
      "top.ts:1");
  // Once its time is up, no file is opened.
  EXPECT_EQ(HitsText(FindText(root.path(), "Add to cart", {},
                              std::chrono::milliseconds(0))),
            "");

  // A project without any of the usual folders is searched from its root.
  testkit::TempDir flat;
  flat.Write("App.vue", "<p>Hello there</p>\n");
  // The trailing slash must not shift the cut that makes paths relative: the hit is still
  // "App.vue".
  EXPECT_EQ(HitsText(FindText(flat.path() + "/", "Hello there", {}, plenty)),
            "App.vue:1");
}

TEST(FindTextTest, TextMatchLine) {
  const std::vector<Hit> five = {{"src/a.tsx", 3},
                                 {"src/b.tsx", 9},
                                 {"src/c.tsx", 1},
                                 {"src/d.tsx", 2},
                                 {"src/e.tsx", 5}};
  struct Case {
    std::vector<Hit> hits;
    std::string text;
    std::string want;
  };
  // Two and three hits are counted exactly, five become "several" with three places shown. In the
  // last row, 39 a's and "é" make 40 units but 41 bytes, so a cut by bytes would split the letter.
  const Case cases[] = {
      {{}, "Add to cart", ""},
      {{{"src/Cart.tsx", 12}},
       "Add to cart",
       R"(src/Cart.tsx:12  (a text match for "Add to cart"))"},
      {{five[0], five[1]},
       "Add to cart",
       R"(one of src/a.tsx:3, src/b.tsx:9  ("Add to cart" appears in 2 places))"},
      {{five[0], five[1], five[2]},
       "x\"y",
       R"(one of src/a.tsx:3, src/b.tsx:9, src/c.tsx:1  ("x\"y" appears in 3 places))"},
      {five, "Add to cart",
       "one of src/a.tsx:3, src/b.tsx:9, src/c.tsx:1, …  (\"Add to cart\" "
       "appears in several places)"},
      // Cut at 40 UTF-16 units, without a mark; not normalised.
      {{{"a.ts", 1}},
       std::string(39, 'a') + "éz  ",
       "a.ts:1  (a text match for \"" + std::string(39, 'a') + "é\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TextMatchLine(c.hits, c.text), c.want) << c.text;
  }
}

}  // namespace
}  // namespace kst::integrations::lib
