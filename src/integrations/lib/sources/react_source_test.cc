#include "integrations/lib/sources/react_source.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "integrations/lib/cdp.h"
#include "js/json.h"
#include "testkit/chromium.h"
#include "testkit/http_server.h"
#include "testkit/needs_chromium.h"
#include "testkit/testkit.h"

namespace kst::integrations::lib {
namespace {

using namespace std::chrono_literals;
using testkit::HttpReply;

std::string Num(const std::optional<double>& d) {
  return d ? js::NumberString(*d) : "null";
}

std::string FrameText(const std::optional<Frame>& f) {
  if (!f) return "none";
  return (f->fn ? *f->fn : "null") + " | " + f->url + " | " +
         std::to_string(f->line) + ":" + std::to_string(f->column);
}

std::string PlaceText(const std::optional<Place>& p) {
  if (!p) return "none";
  return p->file + ":" + Num(p->line) + ":" + Num(p->column);
}

std::string SrcText(const std::optional<ReactSrc>& s) {
  if (!s) return "none";
  return s->file + ":" + Num(s->line) + ":" + Num(s->column) + " " +
         (s->component ? *s->component : "null");
}

TEST(ReactSourceTest, ParseFrame) {
  struct Case {
    std::string line, want;
  };
  const Case cases[] = {
      {"    at Card (http://127.0.0.1:3000/static/js/bundle.js:120:15)",
       "Card | http://127.0.0.1:3000/static/js/bundle.js | 120:15"},
      {"at http://127.0.0.1:3000/main.js:3:9",
       "null | http://127.0.0.1:3000/main.js | 3:9"},
      {"at new Thing (webpack-internal:///(app-pages-browser)/./src/a.tsx:5:2)",
       "new Thing | webpack-internal:///(app-pages-browser)/./src/a.tsx | 5:2"},
      {"Card@http://127.0.0.1:8081/index.bundle?platform=ios:1:2",
       "Card | http://127.0.0.1:8081/index.bundle?platform=ios | 1:2"},
      {"@http://h/a.js:1:2", "null | http://h/a.js | 1:2"},
      {"foo:1:2", "none"},
      {"at foo", "none"},
      {"", "none"},
      {"at x (http://h/a.js:99999999999999999999:1)", "none"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FrameText(ParseFrame(c.line)), c.want) << c.line;
  }
}

TEST(ReactSourceTest, CallSite) {
  const std::string stack =
      "Error: react-stack-top-frame\n"
      "    at jsxDEV (http://127.0.0.1:3000/static/js/bundle.js:9:1)\n"
      "    at renderWithHooks (http://127.0.0.1:3000/static/js/"
      "react-dom.development.js:1:2)\n"
      "    garbage\n"
      "    at App (file:///home/me/app/dist/app.js:4:5)\n"
      "    at Card (http://127.0.0.1:3000/static/js/bundle.js:120:15)\n";
  EXPECT_EQ(FrameText(CallSite(stack)),
            "App | file:///home/me/app/dist/app.js | 4:5");
  // A page's stack counts only at web addresses.
  EXPECT_EQ(FrameText(CallSite(stack, FrameOrigin::kWebPage)),
            "Card | http://127.0.0.1:3000/static/js/bundle.js | 120:15");
  EXPECT_EQ(FrameText(CallSite("at x (/node_modules/a.js:1:1)")), "none");
}

// A development server with a bundle whose map places generated line 1
// column 1 at src/Card.tsx line 12 column 7, and line 2 in a dependency.
class ServedBundle {
 public:
  ServedBundle() {
    server_.Route(
        "GET", "/static/js/bundle.js",
        HttpReply{.body = "x\ny\n//# sourceMappingURL=bundle.js.map"});
    server_.Route("GET", "/static/js/bundle.js.map",
                  HttpReply::Json(200, js::Parse(R"({"version":3,
            "sources":["webpack://app/./src/Card.tsx",
                       "webpack://app/./node_modules/react-dom/index.js"],
            "mappings":"AAWM;ACAA"})")
                                           .value()));
  }
  std::string Url(std::string_view path) const {
    return server_.url() + std::string(path);
  }

 private:
  testkit::HttpServer server_;
};

TEST(ReactSourceTest, ResolveFrame) {
  ServedBundle dev;
  testkit::TempDir project;
  project.Write("src/Card.tsx", "");
  const std::string r = project.path();
  const std::string bundle = dev.Url("/static/js/bundle.js");
  struct Case {
    std::string url;
    int64_t line;
    std::string root;
    FrameOrigin origin;
    std::string want;
  };
  const Case cases[] = {
      {bundle, 1, r, FrameOrigin::kWebPage, "src/Card.tsx:12:7"},
      // Without a root, the source's place beside the served map.
      {bundle, 1, "", FrameOrigin::kApp, "static/js/src/Card.tsx:12:7"},
      // A dependency's source: the frame's own place.
      {bundle, 2, r, FrameOrigin::kApp, "static/js/bundle.js:2:1"},
      {"webpack-internal:///(app-pages-browser)/./src/app/page.tsx", 3, r,
       FrameOrigin::kWebPage, "src/app/page.tsx:null:null"},
      {"webpack-internal:///./src/x.js", 3, r, FrameOrigin::kApp,
       "src/x.js:null:null"},
      {"file://" + r + "/src/Card.tsx", 4, r, FrameOrigin::kApp,
       "src/Card.tsx:4:1"},
      {"file://" + r + "/src/Card.tsx", 4, r, FrameOrigin::kWebPage, "none"},
      {"no-scheme/a.js", 1, r, FrameOrigin::kApp, "none"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PlaceText(ResolveFrame(Frame{std::nullopt, c.url, c.line, 1},
                                     c.root, 2000ms, c.origin)),
              c.want)
        << c.url << " line " << c.line;
  }
  EXPECT_EQ(PlaceText(ResolveFrame(std::nullopt, r, 2000ms)), "none");
}

TEST(ReactSourceTest, ReactSourceTakesTheFirstProjectPlace) {
  ServedBundle dev;
  testkit::TempDir project;
  project.Write("src/Card.tsx", "");
  const std::string r = project.path();
  const Source dep{"Lib", "/x/node_modules/lib/a.js", 1, 1, ""};
  const Source card{"Card", r + "/src/Card.tsx", 12, 7, ""};
  const Source react_only{"", "", std::nullopt, std::nullopt,
                          "at jsxDEV (http://h/react_jsx.js:1:1)"};
  const Source stacked{
      "", "", std::nullopt, std::nullopt,
      "Error\n  at jsxDEV (http://h/jsx-dev-runtime.js:1:1)\n  at Card (" +
          dev.Url("/static/js/bundle.js") + ":1:1)"};
  struct Case {
    std::string name;
    std::vector<Source> sources;
    std::string root;
    std::string want;
  };
  const Case cases[] = {
      {"a file below the root", {card}, r, "src/Card.tsx:12:7 Card"},
      {"no root: the file stays absolute",
       {card},
       "",
       r + "/src/Card.tsx:12:7 Card"},
      {"dependencies are passed over",
       {dep, react_only, card},
       r,
       "src/Card.tsx:12:7 Card"},
      {"a stack through the source map",
       {dep, stacked},
       r,
       "src/Card.tsx:12:7 null"},
      {"a seventh candidate is never looked at",
       {dep, dep, dep, dep, dep, dep, card},
       r,
       "none"},
      {"nothing", {}, r, "none"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SrcText(ReactSource(c.sources, c.root, FrameOrigin::kWebPage)),
              c.want)
        << c.name;
  }
}

// A stack is the page's to write: naming a FIFO, /dev/zero or any local
// file gets nothing read, and the lookup ends at once.
TEST(ReactSourceTest, PageStacksReadNoLocalFiles) {
  testkit::TempDir dir;
  ASSERT_EQ(mkfifo(dir.Sub("fifo.js").c_str(), 0600), 0);
  const std::string leak =
      dir.Write("app.js", "//# sourceMappingURL=app.js.map");
  dir.Write(
      "app.js.map",
      R"({"sources":["webpack://app/./src/Secret.tsx"],"mappings":"AAAA"})");
  const std::vector<Source> sources = {
      {"A", "", std::nullopt, std::nullopt,
       "at A (file://" + dir.Sub("fifo.js") + ":1:1)"},
      {"B", "", std::nullopt, std::nullopt, "at B (file:///dev/zero:1:1)"},
      {"C", "", std::nullopt, std::nullopt, "at C (file://" + leak + ":1:1)"},
      {"D", "", std::nullopt, std::nullopt,
       "at D (webpack-internal:///" + leak + ":1:1)"},
  };
  const auto start = std::chrono::steady_clock::now();
  // The webpack-internal frame stands as the name it gives.
  EXPECT_EQ(SrcText(ReactSource(sources, "", FrameOrigin::kWebPage)),
            leak.substr(1) + ":null:null D");
  // An app's own files are read, but never a FIFO or a device.
  EXPECT_EQ(SrcText(ReactSource({sources[0]}, "", FrameOrigin::kApp)),
            dir.Sub("fifo.js") + ":1:1 A");
  EXPECT_EQ(SrcText(ReactSource({sources[2]}, "", FrameOrigin::kApp)),
            "src/Secret.tsx:1:1 C");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(ReactSourceTest, ReactSourcesMapped) {
  const Source stacked{"Card", "", std::nullopt, std::nullopt,
                       "Error\n at jsxDEV (http://h/a.js:1:1)\n"
                       " at b (http://h/a.js:2:1)\n nonsense\n"
                       " at c (http://h/a.js:3:1)\n at d (http://h/a.js:4:1)\n"
                       " at e (http://h/a.js:5:1)"};
  const Source own{"List", "/p/src/List.tsx", 8, 3, ""};
  const Source dep{"", "/p/node_modules/x.js", 1, 1,
                   "at f (http://h/a.js:6:1)"};
  const Source other{"Other", "", std::nullopt, std::nullopt,
                     "at g (http://h/a.js:7:1)"};
  std::vector<std::vector<Frame>> calls;
  const Symbolicator fails = [&](const std::vector<Frame>& f)
      -> Result<std::vector<std::optional<Place>>> {
    calls.push_back(f);
    return Fail("metro is down");
  };
  auto [nearest, rest] = ReactSourcesMapped({stacked, own}, fails, "/p");
  EXPECT_EQ(SrcText(nearest), "src/List.tsx:8:null List");
  EXPECT_TRUE(rest.empty());
  // One call for all frames: four of the stack (React's own included).
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].size(), 4u);
  EXPECT_EQ(calls[0][0].fn, "jsxDEV");
  EXPECT_EQ(calls[0][3].line, 4);

  // Places in frame order: React's and missing ones are passed over; a
  // candidate with a dependency's file has no frames and drops out.
  const Symbolicator answers = [](const std::vector<Frame>& f)
      -> Result<std::vector<std::optional<Place>>> {
    EXPECT_EQ(f.size(), 5u);
    return std::vector<std::optional<Place>>{
        Place{"/p/node_modules/react-dom/x.js", 1, 1}, std::nullopt,
        Place{"/p/src/Card.tsx", 12, 7}, Place{"/p/src/Later.tsx", 1, 1},
        Place{"/p/src/Dep.tsx", 2, std::nullopt}};
  };
  std::tie(nearest, rest) =
      ReactSourcesMapped({stacked, own, dep, other}, answers, "/p");
  EXPECT_EQ(SrcText(nearest), "src/Card.tsx:12:7 Card");
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_EQ(SrcText(rest[0]), "src/List.tsx:8:null List");
  EXPECT_EQ(SrcText(rest[1]), "src/Dep.tsx:2:null Other");

  // A shorter answer leaves the rest without places.
  const Symbolicator short_answer = [](const std::vector<Frame>&)
      -> Result<std::vector<std::optional<Place>>> {
    return std::vector<std::optional<Place>>{};
  };
  std::tie(nearest, rest) = ReactSourcesMapped({stacked}, short_answer, "/p");
  EXPECT_EQ(SrcText(nearest), "none");
}

// The candidates script, run in a real page over fibers shaped as React's.
TEST(ReactSourceTest, CollectSourcesInABrowser) {
  KST_NEEDS_CHROMIUM(chromium::Network::kLoopback);
  std::string why;
  auto browser = testkit::HeadlessChromium::Start("about:blank", &why);
  ASSERT_TRUE(browser) << why;
  std::vector<DebugTarget> targets;
  ASSERT_TRUE(testkit::WaitUntil(
      [&] {
        targets = ListTargets(browser->port(), 2000ms);
        return !targets.empty() && targets[0].type == "page";
      },
      30s));
  auto s =
      Session::Dial(targets[0].web_socket_debugger_url, "", 5s, false, "cdp");
  ASSERT_TRUE(s) << s.error().message();
  const std::string fibers = R"(
    var Card = function Card() {};
    var Memo = { render: { displayName: 'Fancy' } };
    var Inner = { type: { name: 'Wrapped' } };
    var o3 = { type: Inner };
    var o2 = { type: Memo, _debugOwner: o3,
               _debugStack: { stack: 'Error\n at Card (http://h/a.js:1:2)' } };
    var mid = { type: 'div', _debugOwner: o2, _debugStack: 'x'.repeat(5000) };
    var o1 = { type: Card, return: mid };
    var leaf = { type: 'button', _debugOwner: o1,
                 _debugSource: { fileName: '/p/src/Card.tsx', lineNumber: 12,
                                 columnNumber: 7 } };
  )";
  const std::string expr =
      "(function(){" + fibers + "var collect = (" +
      std::string(kCollectSources) +
      "); return [collect(leaf, 6), collect(leaf, 1)];})()";
  Result<std::string> got = Evaluate(**s, expr, 10s, false);
  ASSERT_TRUE(got) << got.error().message();
  const js::Value v = js::Parse(*got).value();
  // leaf (owner Card) -> o1 (no owner, nothing of its own) -> mid, by
  // return (owner Memo, named by its render function) -> o2 (owner Inner,
  // named by its inner type) -> o3 (nothing) -> the top.
  ASSERT_EQ(v.AsArray().size(), 2u) << *got;
  EXPECT_EQ(
      js::Stringify(v.AsArray()[1]),
      R"([{"name":"Card","file":"/p/src/Card.tsx","line":12,"column":7}])");
  const js::Array& all = v.AsArray()[0].AsArray();
  ASSERT_EQ(all.size(), 3u) << *got;
  EXPECT_EQ(js::Stringify(js::Get(all[1], "name")), R"("Fancy")");
  EXPECT_EQ(js::Get(all[1], "stack").AsString(), std::string(4000, 'x'));
  EXPECT_EQ(
      js::Stringify(all[2]),
      R"x({"name":"Wrapped","stack":"Error\n at Card (http://h/a.js:1:2)"})x");
}

}  // namespace
}  // namespace kst::integrations::lib
