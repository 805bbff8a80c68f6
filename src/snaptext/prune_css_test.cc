/*
 * Runs PruneCSS on whole style sheets and compares the text that comes back. The main table gives
 * each sheet the same document names, plus a usage text that can keep custom properties and
 * keyframes alive. For each case the entries must also join up to the full result. The later tests
 * look at the names reported as used, at the cut-down keyframes with the kst-m- prefix, and at
 * very large or unclosed sheets that must still come to an end.
 */
#include "snaptext/prune_css.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace kst::snaptext {
namespace {

// Copies the set into a sorted vector, so a comparison does not depend on the order in which the
// set yields its names.
std::vector<std::string> Sorted(const StringSet& set) {
  std::vector<std::string> out(set.begin(), set.end());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(PruneCSS, KeepsWhatCanApply) {
  // Names are stored unescaped and by kind. The sheet's .\31 0 spells class "10" and is found,
  // while .\31 1 spells "11" and is dropped. "b" is listed as a type but not as a class, so ".a
  // .b" cannot apply.
  const DocumentNames doc{
      .classes = {"a", "x", "a:b", "10", "btn"},
      .ids = {"main"},
      .types = {"div", "p", "a", "b", "span"},
      .attrs = {"data-x", "lang"},
  };
  // In the closure case p reads --y and --y reads --x, so both stay; --w reads --z, but nothing
  // reads --w, so both go. In the font case the src is left out, which makes the first two faces
  // equal and leaves one; the face without a family is dropped.
  struct Case {
    std::string name, css, usage, want;
  } cases[] = {
      {"descendant needs both", ".a .b{color:red}", "", ""},
      {"not() requires nothing", ".a:not(.b){color:red}", "",
       ".a:not(.b){color:red}\n"},
      {"selector list cut", "div,.y,p{margin:0}", "", "div,p{margin:0}\n"},
      {"equal blocks merge", "a{color:red}b{ color : red }", "",
       "a,b{color:red}\n"},
      {"same rule twice", "a{color:red}a{color:red}", "", "a{color:red}\n"},
      {"escaped class names", ".a\\:b{x:1}.\\31 0{y:2}.\\31 1{z:3}", "",
       ".a\\:b{x:1}\n.\\31 0{y:2}\n"},
      {"attributes and ids", "#main[data-x]{a:b}[lang|=en]{c:d}#nav{e:f}", "",
       "#main[data-x]{a:b}\n[lang|=en]{c:d}\n"},
      {"custom property closure",
       ":root{--x:1px;--y:var(--x);--z:2px;--w:var(--z)}p{margin:var(--y)}", "",
       ":root{--x:1px;--y:var(--x)}\np{margin:var(--y)}\n"},
      {"custom property read by the usage text", ":root{--q:1;--r:2}",
       "color: var( --r )", ":root{--r:2}\n"},
      {"escaped custom property", ":root{--\\61:1}p{x:var(--a)}", "",
       ":root{--\\61:1}\np{x:var(--a)}\n"},
      {"empty grouping rule goes", "@media (min-width:1px){.gone{}}", "", ""},
      {"named layer stays", "@layer base{.gone{}}@layer{.gone{}}", "",
       "@layer base{}\n"},
      {"grouping rule with kids", "@media print{ a{x:1} b{x:1} .no{x:1} }", "",
       "@media print{a,b{x:1}}\n"},
      {"statements kept", "@import url(x.css);@charset \"utf-8\";", "",
       "@import url(x.css);\n@charset \"utf-8\";\n"},
      {"at-rule breaks a merge", "a{x:1}@import y;b{x:1}", "",
       "a{x:1}\n@import y;\nb{x:1}\n"},
      {"nested rules kept whole", ".a{color:red;\n  .b &{color:blue}}", "",
       ".a{color:red; .b &{color:blue}}\n"},
      {"keyframes used by an animation",
       "@keyframes spin{from{opacity:0}\n to{opacity:1}}.a{animation:spin 1s}",
       "",
       "@keyframes spin{from{opacity:0} to{opacity:1}}\n.a{animation:spin "
       "1s}\n"},
      {"keyframes named only as part of a word",
       "@-webkit-keyframes spin{to{x:1}}.a{animation-name:spinner}", "",
       ".a{animation-name:spinner}\n"},
      {"keyframes named in the usage text", "@KEYFRAMES \"fade\"{to{x:1}}",
       "animation:fade 1s", "@KEYFRAMES \"fade\"{to{x:1}}\n"},
      {"keyframes read var()", "@keyframes k{to{color:var(--c)}}:root{--c:red}",
       "k", "@keyframes k{to{color:var(--c)}}\n:root{--c:red}\n"},
      {"unused @property goes",
       "@property --u{syntax:'*'}@property --v{inherits:false}", "var(--v)",
       "@property --v{inherits:false}\n"},
      {"font faces once, at the end",
       "@font-face{font-family:A;src:url(a.woff);font-weight:400}"
       "@media "
       "screen{@font-face{font-family:A;src:url(b.woff);font-weight:400}}"
       "@font-face{src:url(c.woff)}p{x:1}",
       "", "p{x:1}\n@font-face{font-family:A;font-weight:400}\n"},
      {"unterminated comment ends the sheet", "a{color:red}/* b{color:blue}",
       "", "a{color:red}\n"},
      {"custom property with nothing left", "p{--gone:1}div{x:1}", "",
       "div{x:1}\n"},
  };
  for (const Case& c : cases) {
    const PrunedCss got = PruneCSS(c.css, doc, c.usage);
    EXPECT_EQ(got.css, c.want) << c.name;
    std::string joined;
    // Each entry must be a complete piece with its own line end, so that joining the entries in
    // order gives exactly the css text.
    for (const std::string& e : got.entries) {
      EXPECT_TRUE(e.ends_with('\n')) << c.name;
      joined += e;
    }
    EXPECT_EQ(joined, got.css) << c.name;
  }
}

// The href comes from a rule inside @media, so names in grouping rules count too. The hidden
// inside :not() is neither required nor reported: its rule stays, and the wanted attributes are
// just data-x and href.
TEST(PruneCSS, UsedNames) {
  const DocumentNames doc{.classes = {},
                          .ids = {"main", "side"},
                          .types = {"div"},
                          .attrs = {"data-x", "href"}};
  const PrunedCss got = PruneCSS(
      "#main[data-x]{a:b}@media x{div[href]{c:d}}#side "
      ".gone{e:f}#side:not([hidden]){g:h}",
      doc, "");
  EXPECT_EQ(Sorted(got.used_ids), (std::vector<std::string>{"main", "side"}));
  EXPECT_EQ(Sorted(got.used_attrs),
            (std::vector<std::string>{"data-x", "href"}));
}

TEST(PruneCSS, MotionKeyframesReducedAndCapped) {
  std::string css, usage;
  for (int i = 1; i <= 9; ++i) {
    // The 50% step must vanish from the result while 0% and 100% stay, with the spare spaces
    // around opacity:1 removed.
    css += "@keyframes kst-m-" + std::to_string(i) +
           "{0%{opacity:0}50%{opacity:.5}100%{ opacity:1 }}";
    // All nine names occur in the usage text, so the ninth is lost to the cap and not for want of
    // use. The leading space keeps a name apart from the previous "1s".
    usage += " animation: kst-m-" + std::to_string(i) + " 1s";
  }
  const PrunedCss got = PruneCSS(css, {}, usage);
  // A fatal check, because the lines below index entries up to 7.
  ASSERT_EQ(got.entries.size(), 8u);
  EXPECT_EQ(got.entries[0],
            "@keyframes kst-m-1{0%{opacity:0}100%{opacity:1}}\n");
  EXPECT_EQ(got.entries[7],
            "@keyframes kst-m-8{0%{opacity:0}100%{opacity:1}}\n");
}

TEST(PruneCSS, HostileSheetsEnd) {
  const int n = 100000;
  std::string deep, braces, vars, frames;
  // These blocks are never closed. The innermost rule names a type the document has, yet the
  // expected result is empty.
  for (int i = 0; i < n; ++i) deep += "@media x{";
  deep += "a{b:c}";
  for (int i = 0; i < n; ++i) braces += "{";
  // A chain of custom properties defined in the order that makes repeated
  // passes slowest.
  vars = ":root{";
  // Counting down puts --v1 last, and it is the only one p reads. A pass from top to bottom would
  // then discover just one further link each time. The chain ends at --v100001, which is not
  // defined.
  for (int i = n; i > 0; --i) {
    vars +=
        "--v" + std::to_string(i) + ":var(--v" + std::to_string(i + 1) + ");";
  }
  vars += "}p{x:var(--v1)}";
  // Each name contains an escaped dot, while the usage text is a run of the letter f alone. A
  // count above zero therefore means that keyframes were kept without a match in that text.
  // Searching 1 MiB for 20000 names would otherwise read about 21 billion bytes.
  for (int i = 0; i < 20000; ++i) {
    frames += "@keyframes f\\.\\" + std::to_string(i) + "{to{x:1}}";
  }
  const DocumentNames doc{
      .classes = {}, .ids = {}, .types = {"a", "p"}, .attrs = {}};
  EXPECT_EQ(PruneCSS(deep, doc, "").css, "");
  EXPECT_EQ(PruneCSS(braces, doc, "").css, "");
  // The two entries are the :root rule and the p rule.
  EXPECT_EQ(PruneCSS(vars, doc, "").entries.size(), 2u);
  // Names that are no plain identifiers are searched for within a budget.
  EXPECT_GT(PruneCSS(frames, doc, std::string(1 << 20, 'f')).entries.size(),
            0u);
}

}  // namespace
}  // namespace kst::snaptext
