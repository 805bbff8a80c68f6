// The exact source of a browser pick whose React source the extension
// could only guess: its stacks resolved through the page's source maps.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "hub/picks/delivery.h"
#include "hub/picks/test_picks.h"
#include "js/json.h"
#include "testkit/http_server.h"

namespace kst::hub {
namespace {

using testkit::HttpReply;

TEST(ExactSourceTest, StacksResolveThroughTheServedMap) {
  testkit::HttpServer dev;
  // The stack's own frame points at 1:1, the "x" of this script, and the comment on its second
  // line leads to the map.
  dev.Route("GET", "/bundle.js",
            HttpReply{.body = "x\n//# sourceMappingURL=bundle.js.map"});
  dev.Route("GET", "/bundle.js.map",
            HttpReply::Json(200, js::Parse(R"({"version":3,
                "sources":["webpack://app/./src/Card.tsx"],
                "mappings":"AAWM"})")
                                     .value()));
  testkit::TempDir local;
  // Opening a FIFO that has no writer blocks, so a lookup that tried to read it would hang and its
  // entry would stay pending.
  ASSERT_EQ(mkfifo(local.Sub("fifo.js").c_str(), 0600), 0);
  local.Write("app.js", "//# sourceMappingURL=app.js.map");
  // A usable map, so that reading the local file would show: the source would no longer be
  // "guess.tsx".
  local.Write("app.js.map",
              R"({"sources":["src/Secret.tsx"],"mappings":"AAAA"})");

  // Only the Card frame points at the given url itself; the jsxDEV frame above it names another
  // script below that url.
  const auto stack = [](const std::string& url) {
    return "Error: react-stack-top-frame\n    at jsxDEV (" + url +
           "/jsx-dev-runtime.js:1:1)\n    at Card (" + url + ":1:1)";
  };
  struct Case {
    std::string name;
    std::string url;     // where the stack's own frame points
    std::string source;  // react.source afterwards
    bool approx;         // react.sourceApprox afterwards
  };
  const Case cases[] = {
      {"a served bundle", dev.url() + "/bundle.js", "src/Card.tsx:12", false},
      // A page names what it likes: none of these is read.
      {"a FIFO", "file://" + local.Sub("fifo.js"), "guess.tsx", true},
      {"a device", "file:///dev/zero", "guess.tsx", true},
      {"a local file", "file://" + local.Sub("app.js"), "guess.tsx", true},
  };
  for (const Case& c : cases) {
    // A new hub for each case, so store.at(0) is the pick of this case.
    PicksHub h;
    auto browser = h.Connect();
    const js::Value react = js::NewObject(
        "source", "guess.tsx", "sourceApprox", true, "sourceStacks",
        js::Array{js::NewObject("name", "Card", "stack", stack(c.url))},
        "components", js::Array{"Card"});
    const js::Value reply = PicksHub::Ask(
        *browser, js::Stringify(js::NewObject("id", 1, "op", "pick", "data",
                                              js::NewObject("tag", "div"),
                                              "react", react)));
    ASSERT_TRUE(js::Get(reply, "result").IsObject()) << js::Stringify(reply);
    js::Value after;
    // The lookup goes on after the reply, so the test polls for its end.
    EXPECT_TRUE(testkit::WaitUntil([&] {
      bool done = false;
      h.t().Task([&] {
        h.hub().AssertHeld();
        // The task changes `react` before it erases its entry, all in one hold of the lock, so an
        // empty map means the value read next is final.
        done = h.hub().picks.pending_enrichment.empty();
        after = h.hub().picks.store.at(0)->react;
      });
      return done;
    })) << c.name;
    // Comparing the whole text also proves that sourceStacks is gone and that components is
    // untouched.
    EXPECT_EQ(
        js::Stringify(after),
        js::Stringify(js::NewObject("source", c.source, "sourceApprox",
                                    c.approx, "components", js::Array{"Card"})))
        << c.name;
  }
}

}  // namespace
}  // namespace kst::hub
