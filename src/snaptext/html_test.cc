#include "snaptext/html.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kst::snaptext {
namespace {

// "tag@start,open_end,close_start,end{children}" for every child of `node`.
std::string Dump(const Node& node) {
  std::string out;
  for (const Node* c : node.children) {
    if (!out.empty()) out += ' ';
    out += fmt::format("{}@{},{},{},{}", c->tag, c->start, c->open_end,
                       c->close_start, c->end);
    if (!c->children.empty()) out += "{" + Dump(*c) + "}";
  }
  return out;
}

TEST(ParseHTML, Trees) {
  struct Case {
    std::string html;
    std::string want;
  } cases[] = {
      {"", ""},
      {"just text, no tags < here", ""},
      // A closing tag closes what it skips over where it begins.
      {"<div><span>a</div>", "div@0,5,12,18{span@5,11,12,12}"},
      // A stray closing tag is ignored.
      {"<p>a</i>b</p>", "p@0,3,9,13"},
      // No implied end tags: a p inside a p is its child.
      {"<p>a<p>b</p></p>", "p@0,3,12,16{p@4,7,8,12}"},
      {"<DIV CLASS=x></div>", "div@0,13,13,19"},
      // Raw text is not read for tags.
      {"<script>if (a<b) {}</script>", "script@0,8,19,28"},
      {"<script>x<p>y", "script@0,8,13,13"},
      {"<style>a{}</STYLE >b", "style@0,7,10,19"},
      {"<textarea><b>x</b></textarea>", "textarea@0,10,18,29"},
      {"<script/><p></p>", "script@0,9,9,9 p@9,12,12,16"},
      // Void and self-closed elements end at their open tag.
      {"<br><img src=x><path d=\"1\" />",
       "br@0,4,4,4 img@4,15,15,15 path@15,29,29,29"},
      {"<div/>x", "div@0,6,6,6"},
      // Comments and declarations make no node.
      {"<!doctype html><!-- <p> --><b></b>", "b@27,30,30,34"},
      {"<!-- <p> <b></b>", "b@9,12,12,16"},
      // An unquoted value may end in '/': the tag is not self-closed.
      {"<a href=/x/>t</a>", "a@0,12,13,17"},
      // A quoted value followed by more text reads as one unquoted value.
      {"<a b=\"x\"y>", "a@0,10,10,10"},
      // Not tags: a value missing after '=', no name, a stray '/'.
      {"<a b= ><1><a / b>< a>", ""},
      {"<div  ><p\n>x</p\t>", "div@0,7,17,17{p@7,11,12,17}"},
      {"<div><p>", "div@0,5,8,8{p@5,8,8,8}"},
  };
  for (const Case& c : cases) {
    const Tree tree = ParseHTML(c.html);
    EXPECT_EQ(Dump(tree.root()), c.want) << c.html;
    EXPECT_EQ(tree.root().end, static_cast<int64_t>(c.html.size()));
  }
}

TEST(ParseHTML, TagAndAttributeText) {
  const std::string html = "<DIV CLASS=x  id='y' >";
  const Tree tree = ParseHTML(html);
  ASSERT_EQ(tree.root().children.size(), 1u);
  const Node& div = *tree.root().children[0];
  EXPECT_EQ(div.tag, "div");
  EXPECT_EQ(div.attrs, " CLASS=x  id='y'");
  EXPECT_EQ(div.parent, &tree.root());
}

TEST(ParseHTML, HostileMarkupStaysLinear) {
  const int n = 200000;
  auto repeat = [](std::string_view s, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += s;
    return out;
  };
  // Deep nesting: no recursion in parsing, walking or tearing down.
  {
    Tree tree = ParseHTML(repeat("<div>", n) + repeat("</span>", n));
    EXPECT_EQ(tree.size(), static_cast<size_t>(n) + 1);
    int depth = 0;
    for (const Node* node = &tree.root(); !node->children.empty();
         node = node->children[0]) {
      ++depth;
    }
    EXPECT_EQ(depth, n);
    int visited = 0;
    Walk(tree.root(), [&](const Node&) { ++visited; });
    EXPECT_EQ(visited, n);
    Tree moved = std::move(tree);
    EXPECT_EQ(moved.root().children[0]->parent, &moved.root());
  }
  // Inputs that make a naive scanner rescan the rest of the text at every
  // '<' (a pattern engine included). Each must read in one pass.
  for (const std::string& text :
       {repeat("<a b=", n), repeat("<a", n), repeat("</a", n),
        repeat("<!--", n), repeat("<a b=\"", n) + repeat("'", n),
        "<a" + repeat(" x=\"y\"z", n), repeat("<a b='c'd ", n) + "=>"}) {
    const Tree tree = ParseHTML(text);
    EXPECT_LE(tree.size(), 2u) << text.substr(0, 20);
  }
  const std::string huge = "<img alt=\"" + std::string(4 << 20, 'x') + "\">";
  const Tree tree = ParseHTML(huge);
  ASSERT_EQ(tree.root().children.size(), 1u);
  EXPECT_EQ(tree.root().children[0]->attrs.size(), huge.size() - 5);
}

TEST(AttrsOf, Splits) {
  struct Want {
    std::string name, value;
    bool set;
  };
  struct Case {
    std::string attrs;
    std::vector<Want> want;
  } cases[] = {
      {"a=\"1\" b c='x y' d=e/f",
       {{"a", "1", true},
        {"b", "", false},
        {"c", "x y", true},
        {"d", "e/f", true}}},
      {" CLASS=x", {{"CLASS", "x", true}}},
      {" a = \"q\" / b", {{"a", "q", true}, {"b", "", false}}},
      {" x=\"open y", {{"x", "\"open", true}, {"y", "", false}}},
      {" a= ", {{"a", "", false}}},
      {" a=\"\" a=2", {{"a", "", true}, {"a", "2", true}}},
      {"", {}},
  };
  for (const Case& c : cases) {
    const std::vector<Attr> got = AttrsOf(c.attrs);
    ASSERT_EQ(got.size(), c.want.size()) << c.attrs;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].name, c.want[i].name) << c.attrs;
      EXPECT_EQ(got[i].value, c.want[i].value) << c.attrs;
      EXPECT_EQ(got[i].set, c.want[i].set) << c.attrs;
    }
  }
}

TEST(Unentity, DecodesOnlyTheFew) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"&lt;b&gt; &amp;amp;", "<b> &amp;"},
      {"&amp;lt;", "&lt;"},
      {"&quot;x&#39;", "\"x'"},
      {"a&nbsp;b", "a\u00A0b"},
      {"&#34; &copy; &amp", "&#34; &copy; &amp"},
  };
  for (const Case& c : cases) EXPECT_EQ(Unentity(c.in), c.want) << c.in;
}

TEST(Walk, PreOrder) {
  const Tree tree = ParseHTML("<a><b><c></c></b><d></d></a><e>");
  std::string order;
  Walk(tree.root(), [&](const Node& n) { order += n.tag; });
  EXPECT_EQ(order, "abcde");
  order.clear();
  Walk(*tree.root().children[0], [&](const Node& n) { order += n.tag; });
  EXPECT_EQ(order, "bcd");
}

}  // namespace
}  // namespace kst::snaptext
