#include "snaptext/compact.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "js/json.h"
#include "js/strings.h"
#include "share/inline_data.h"
#include "snaptext/fixture_test.h"

namespace kst::snaptext {
namespace {

// The rendered body of a compact document.
std::string BodyOf(const std::string& html) {
  const size_t from = html.find("</head>\n");
  const size_t to = html.rfind("\n</html>\n");
  if (from == std::string::npos || to == std::string::npos || to < from + 8) {
    ADD_FAILURE() << "no head or end in: " << html;
    return {};
  }
  return html.substr(from + 8, to - from - 8);
}

// The contents of every style block in the head, in order.
std::vector<std::string> StyleBlocks(const std::string& html) {
  std::vector<std::string> out;
  const size_t head_end = html.find("</head>");
  for (size_t at = html.find("<style>\n"); at < head_end;
       at = html.find("<style>\n", at + 1)) {
    const size_t end = html.find("</style>\n", at);
    out.push_back(html.substr(at + 8, end - at - 8));
  }
  return out;
}

std::string Doc(std::string_view css, std::string_view body) {
  return "<html><head><style>" + std::string(css) + "</style></head><body>" +
         std::string(body) + "</body></html>";
}

TEST(Compact, RealLookingPage) {
  const std::string page = testing::Page();
  const Compacted c = Compact(page);
  const std::string body = BodyOf(c.html);

  // Metadata, scripts, titles, links and comments are gone.
  EXPECT_EQ(js::Get(c.meta, "tag"), js::Value("button"));
  for (std::string_view gone :
       {"<script", "<meta", "<title", "<link", "<!-- header -->", "onclick",
        "kestrine-snapshot"}) {
    EXPECT_EQ(c.html.find(gone), std::string::npos) << gone;
  }
  // Inline data: no base64 of the page survives; every image is the grey
  // GIF, the font is listed, not embedded.
  EXPECT_EQ(c.html.find(testing::kPngBase64), std::string::npos);
  EXPECT_EQ(c.html.find(testing::kWoff2Base64), std::string::npos);
  EXPECT_EQ(c.html.find(share::kImagePlaceholder), std::string::npos);
  EXPECT_NE(body.find("<img src=\"" + std::string(kTextImage) +
                      "\" alt=\"Product\" width=\"64\" height=\"64\">"),
            std::string::npos);
  EXPECT_NE(body.find("<img alt=\"Retina\">"), std::string::npos);
  EXPECT_NE(c.html.find("background:url(\"" + std::string(kTextImage) + "\")"),
            std::string::npos);
  EXPECT_NE(c.html.find("@font-face{font-family:\"Brand\";font-weight:400}\n"),
            std::string::npos);

  // The icon used three times is written once, then referred to.
  EXPECT_EQ(c.svg_repeats, 2);
  EXPECT_NE(
      body.find("<svg data-kst-icon=\"1\"" + testing::kIcon.substr(4, 40)),
      std::string::npos);
  EXPECT_EQ(testing::Count(body, "<svg data-kst-same-as=\"1\"></svg>"), 2);
  EXPECT_EQ(testing::Count(body, "data-kst-icon="), 1);
  EXPECT_NE(body.find(testing::kOtherIcon), std::string::npos);

  // onload, data-testid, four href, tabindex, loading, srcset, an unused
  // id, onclick and autocomplete; the ghost's own style is not counted.
  EXPECT_EQ(c.attrs_dropped, 13);
  EXPECT_NE(body.find("<button class=\"btn\" data-kst-ghost>Ghost</button>"),
            std::string::npos);
  // Ids that a rule, a label or a url(#...) names stay.
  for (std::string_view kept : {"id=\"cart-title\"", "id=\"qty\"",
                                "id=\"icon-mask\"", "id=\"tpl-id\""}) {
    EXPECT_NE(body.find(kept), std::string::npos) << kept;
  }
  EXPECT_NE(body.find("<span>x</span>"), std::string::npos);
  // Quotes inside values cannot end them.
  EXPECT_NE(c.html.find("<html lang=\"en\" data-note=\"say &quot;hi&quot;\">"),
            std::string::npos);
  EXPECT_NE(body.find("title=\"say &quot;hi&quot;\""), std::string::npos);
  // Template styles stay where they are; a textarea keeps its text.
  EXPECT_NE(body.find("<template><style>#tpl-id{color:red}</style>"),
            std::string::npos);
  EXPECT_NE(body.find("<textarea class=\"note\"><!-- kept --></textarea>"),
            std::string::npos);

  // The pruned sheet, and the ghost rule, packed into two blocks.
  const std::vector<std::string> blocks = StyleBlocks(c.html);
  ASSERT_EQ(blocks.size(), 2u);
  std::string css;
  for (const std::string& b : blocks) {
    EXPECT_LE(js::Len(b), 20000);
    css += b;
  }
  const std::string ghost = "[data-kst-ghost]{display:none!important}\n";
  ASSERT_TRUE(css.ends_with(ghost));
  EXPECT_EQ(c.css_out, js::Len(css) - js::Len(ghost));
  EXPECT_EQ(css.find(".never-used"), std::string::npos);
  EXPECT_EQ(css.find("--unused"), std::string::npos);
  EXPECT_EQ(css.find("#nowhere"), std::string::npos);
  EXPECT_GT(c.css_in, c.css_out);
  EXPECT_LT(c.css_in, js::Len(page));

  EXPECT_TRUE(c.html.starts_with(
      "<!doctype html>\n<html lang=\"en\" data-note=\"say &quot;hi&quot;\">\n"
      "<head>\n<style>\n:root{--brand:#0a6}\n"));
  EXPECT_TRUE(c.html.ends_with("</main>\n\n</body>\n</html>\n"));
}

TEST(Compact, AttributesKeptAndDropped) {
  const struct {
    std::string name, css, body, want;
    int64_t dropped;
  } cases[] = {
      {"href and handlers go", "",
       "<a href=\"/x\" class=\"c\" onclick=\"f()\">a</a>",
       "<a class=\"c\">a</a>", 2},
      {"a kept selector keeps the attribute", "[href]{color:red}",
       "<a href=\"/x\" class=\"c\" onclick=\"f()\">a</a>",
       "<a href=\"/x\" class=\"c\">a</a>", 1},
      {"attr() in the sheet keeps it", "a::after{content:attr( Data-Tip )}",
       "<a data-tip=\"x\">a</a>", "<a data-tip=\"x\">a</a>", 0},
      {"an unused id goes", "", "<p id=\"main\">x</p>", "<p>x</p>", 1},
      {"a rule on the id keeps it", "#main{color:red}", "<p id=\"main\">x</p>",
       "<p id=\"main\">x</p>", 0},
      {"a label names it", "",
       "<p id=\"main\">x</p><label for=\"main\">y</label>",
       "<p id=\"main\">x</p><label for=\"main\">y</label>", 0},
      {"a link names it", "", "<p id=\"main\">x</p><a href=\"#main\">y</a>",
       "<p id=\"main\">x</p><a>y</a>", 1},
      {"url(#...) in a value names it", "",
       "<p id=\"main\">x</p><i data-m=\"url( '#main')\">y</i>",
       "<p id=\"main\">x</p><i>y</i>", 1},
      {"url(#...) in an inline style names it", "",
       "<p id=\"main\">x</p><i style=\"mask:url(#main)\">y</i>",
       "<p id=\"main\">x</p><i style=\"mask:url(#main)\">y</i>", 0},
      {"url(#...) in a kept rule names it", ".c{filter:url(\"#main\")}",
       "<p id=\"main\" class=\"c\">x</p>", "<p id=\"main\" class=\"c\">x</p>",
       0},
      {"an entity in the id is decoded", "#a\\&b{color:red}",
       "<p id=\"a&amp;b\">x</p>", "<p id=\"a&amp;b\">x</p>", 0},
      {"always kept, in any case", "",
       "<div CLASS=\"a\" Role=\"tab\" aria-label=\"L\" aria-controls=\"p\" "
       "data-kst-x data-other=\"1\" shadowrootmode=\"open\" hidden>x</div>",
       "<div CLASS=\"a\" Role=\"tab\" aria-label=\"L\" data-kst-x "
       "shadowrootmode=\"open\" hidden>x</div>",
       2},
      {"HTML and SVG tables", "",
       "<input type=\"checkbox\" checked viewbox=\"0 0 1 1\" fill=\"red\">"
       "<svg viewBox=\"0 0 1 1\" fill-rule=\"evenodd\" type=\"x\" "
       "gradientUnits=\"u\" placeholder=\"p\"><rect rx=\"1\" "
       "stroke-dasharray=\"2\" checked/></svg>",
       "<input type=\"checkbox\" checked>"
       "<svg viewBox=\"0 0 1 1\" fill-rule=\"evenodd\" type=\"x\" "
       "gradientUnits=\"u\"><rect rx=\"1\" stroke-dasharray=\"2\"/></svg>",
       4},
      {"quotes written as entities", "",
       "<p title='say \"hi\"' alt=a\"b data-kst-q='&quot;'>x</p>",
       "<p title=\"say &quot;hi&quot;\" alt=\"a&quot;b\" "
       "data-kst-q=\"&quot;\">x</p>",
       0},
      {"the ghost's hiding style goes uncounted", "",
       "<p data-kst-ghost style=\"display:none!important\">g</p>"
       "<p style=\"display:none!important\">h</p>"
       "<p data-kst-ghost style=\"display:none\">i</p>",
       "<p data-kst-ghost>g</p><p style=\"display:none!important\">h</p>"
       "<p data-kst-ghost style=\"display:none\">i</p>",
       0},
  };
  for (const auto& c : cases) {
    const Compacted got = Compact(Doc(c.css, c.body));
    EXPECT_EQ(BodyOf(got.html), "<body>" + c.want + "</body>") << c.name;
    EXPECT_EQ(got.attrs_dropped, c.dropped) << c.name;
  }
}

TEST(Compact, RepeatedSvgs) {
  // An svg of exactly `units` UTF-16 units, told apart by `mark`.
  auto svg = [](char mark, int units) {
    std::string head = "<svg><path d=\"";
    std::string tail = "\"/></svg>";
    return head + std::string(units - head.size() - tail.size(), mark) + tail;
  };
  const std::string a = svg('a', 250), b = svg('b', 250);
  const std::string small = svg('s', 150), edge = svg('e', 200);
  const Compacted c = Compact(Doc(
      "", a + a + b + small + small + edge + "<i>" + a + "</i>" + edge + b));
  const std::string body = BodyOf(c.html);
  EXPECT_EQ(body, "<body><svg data-kst-icon=\"1\"" + a.substr(4) +
                      "<svg data-kst-same-as=\"1\"></svg>"
                      "<svg data-kst-icon=\"2\"" +
                      b.substr(4) + small + small + "<svg data-kst-icon=\"3\"" +
                      edge.substr(4) +
                      "<i><svg data-kst-same-as=\"1\"></svg></i>"
                      "<svg data-kst-same-as=\"3\"></svg>"
                      "<svg data-kst-same-as=\"2\"></svg></body>");
  EXPECT_EQ(c.svg_repeats, 4);

  // An svg inside another is part of the outer one's rendering.
  const std::string outer = "<svg><g>" + a + "</g></svg>";
  const Compacted nested = Compact(Doc("", outer + outer));
  EXPECT_EQ(BodyOf(nested.html),
            "<body><svg data-kst-icon=\"1\"><g>" + a +
                "</g></svg>"
                "<svg data-kst-same-as=\"1\"></svg></body>");

  // Marker characters of the page's own are only text.
  const std::string fake =
      "\x01"
      "0\x01 \x01"
      "1\x01";
  EXPECT_EQ(BodyOf(Compact(Doc("", fake + a + fake)).html),
            "<body>" + fake + a + fake + "</body>");
}

TEST(Compact, DocumentShapes) {
  // No html or body element: the whole is wrapped, its doctype cut.
  const Compacted bare = Compact(
      "<!DOCTYPE html><!-- note --><p class=\"x\">a</p><script>s()</script>"
      "<style>.x{color:red}</style>");
  EXPECT_EQ(bare.html,
            "<!doctype html>\n<html>\n<head>\n<style>\n.x{color:red}\n"
            "</style>\n</head>\n<body><p class=\"x\">a</p></body>\n</html>\n");

  // Empty text, and text with no tag at all.
  EXPECT_EQ(Compact("").html,
            "<!doctype html>\n<html>\n<head>\n<style>\n</style>\n</head>\n"
            "<body>\n</html>\n");
  EXPECT_EQ(BodyOf(Compact("just text").html), "<body>just text</body>");

  // Metadata: the last one that parses wins; invalid JSON is ignored.
  const struct {
    std::string scripts;
    std::string want;  // JSON of the metadata, "" for none
  } metas[] = {
      {"<script id=\"kestrine-snapshot\">{\"tag\":\"a\"}</script>",
       R"({"tag":"a"})"},
      {"<script id=\"kestrine-snapshot\">{bad</script>", ""},
      {"<script type=x id=\"kestrine-snapshot\">1</script>"
       "<script id=\"kestrine-snapshot\">[2]</script>"
       "<script id=\"kestrine-snapshot\">nope</script>",
       "[2]"},
      {"<script id='kestrine-snapshot'>{}</script>", ""},
  };
  for (const auto& m : metas) {
    const Compacted c = Compact(Doc("", m.scripts));
    EXPECT_EQ(c.meta.IsUndefined() ? "" : js::Stringify(c.meta), m.want)
        << m.scripts;
    EXPECT_EQ(c.html.find("<script"), std::string::npos);
  }

  // Comments go between elements, not inside a textarea.
  EXPECT_EQ(BodyOf(Compact(Doc("",
                               "a<!-- x -->b<i>c<!--y--></i><textarea>"
                               "<!-- t --></textarea>"))
                       .html),
            "<body>ab<i>c</i><textarea><!-- t --></textarea></body>");
  // One that never closes is text.
  EXPECT_EQ(BodyOf(Compact("<p>a</p><!-- z").html),
            "<body><p>a</p><!-- z</body>");
}

TEST(Compact, StyleBlocks) {
  // 50000 units of small rules make three blocks.
  std::string small;
  while (js::Len(small) < 50000) {
    const std::string n = std::to_string(small.size());
    small += ".a:nth-child(" + n + "){margin:" + n + "px}";
  }
  const Compacted many = Compact(Doc(small, "<p class=\"a\">x</p>"));
  EXPECT_EQ(StyleBlocks(many.html).size(), 3u);
  EXPECT_EQ(many.css_in, js::Len(small));

  // One entry of 30000 units gets a block of its own, and the empty ghost
  // entry after it one more.
  const std::string big =
      ".a{background:url(x" + std::string(30000, 'y') + ")}";
  const Compacted one =
      Compact(Doc(".a{color:red}" + big, "<p class=\"a\">x</p>"));
  const std::vector<std::string> blocks = StyleBlocks(one.html);
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[0], ".a{color:red}\n");
  EXPECT_GT(js::Len(blocks[1]), 30000);
  EXPECT_EQ(blocks[2], "");

  // Template styles keep the ids and attributes they name, and their
  // url(#...) targets.
  const Compacted tpl = Compact(
      Doc("",
          "<template><style>#t{mask:url(#m)}[data-x]{color:red}</style>"
          "<b id=\"t\" data-x=\"1\">x</b></template><i id=\"m\">y</i>"));
  EXPECT_EQ(
      BodyOf(tpl.html),
      "<body><template><style>#t{mask:url(#m)}[data-x]{color:red}</style>"
      "<b id=\"t\" data-x=\"1\">x</b></template><i id=\"m\">y</i></body>");
  EXPECT_EQ(tpl.attrs_dropped, 0);
}

TEST(Compact, HostileInputsEnd) {
  const int n = 100000;
  auto repeat = [](std::string_view s, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += s;
    return out;
  };
  // Deep nesting, with styles and templates at every level.
  const Compacted deep =
      Compact(repeat("<template><style>.a{}</style><div class=\"a\">", n));
  EXPECT_GT(deep.html.size(), 10u * n);
  const Compacted svgs = Compact(repeat("<svg><g>", n) + "<path/>");
  EXPECT_EQ(svgs.svg_repeats, 0);
  // Text between elements with comments that never close.
  const Compacted comments = Compact(repeat("<i><!--</i>", n));
  EXPECT_GT(comments.html.size(), 4u * n);
  // Many distinct large svgs, and many copies of one.
  std::string icons;
  for (int i = 0; i < n / 10; ++i) {
    icons += "<svg><path d=\"" + std::to_string(i) + std::string(200, 'x') +
             "\"/></svg>";
  }
  EXPECT_EQ(Compact(icons + icons).svg_repeats, n / 10);
}

TEST(KeepsAny, Names) {
  for (std::string_view name :
       {"class", "style", "role", "alt", "title", "lang", "dir", "hidden",
        "inert", "open", "popover", "aria-label", "aria-x_y-z",
        "data-kst-shell", "data-kst-", "shadowroot", "shadowrootmode"}) {
    EXPECT_TRUE(KeepsAny(name)) << name;
  }
  for (std::string_view name :
       {"aria-labelledby", "aria-describedby", "aria-controls", "aria-owns",
        "aria-flowto", "aria-activedescendant", "aria-details",
        "aria-errormessage", "aria-a.b", "data-kst", "data-kst-a:b", "href",
        "id", "Class", "classx", "onclick"}) {
    EXPECT_FALSE(KeepsAny(name)) << name;
  }
}

}  // namespace
}  // namespace kst::snaptext
