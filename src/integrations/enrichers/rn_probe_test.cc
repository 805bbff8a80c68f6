// The probe in a real JavaScript runtime: Node's, reached through its
// inspector as a React Native app's runtime is reached through Metro.
#include "integrations/enrichers/rn_probe.h"

#include <gtest/gtest.h>

#include "integrations/enrichers/rn_app_test.h"
#include "js/json.h"
#include "testkit/skip.h"

namespace kst::integrations {
namespace {

using namespace std::chrono_literals;

RNTarget TargetOf(const RNRuntime& rt, std::string title = "rt") {
  RNTarget t;
  t.title = std::move(title);
  t.ws = rt.ws();
  t.port = 8081;
  return t;
}

// The answer without its owners and sources, which have a test of their
// own.
std::string Brief(const std::optional<RNProbed>& p) {
  if (!p) return "none";
  RNProbed b = *p;
  b.owners.clear();
  b.sources.clear();
  return js::Stringify(bridge::Encode(b));
}

TEST(RNProbeTest, TheViewAtThePoint) {
  RNRuntime rt(1);
  KST_NEEDS_PROGRAM("node", "nodejs");
  ASSERT_TRUE(rt.ok());
  const RNTarget t = TargetOf(rt);
  const struct {
    double x, y;
    std::optional<Anchor> anchor;
    std::string want;
  } cases[] = {
      // The smaller of two nested views; the text's children joined; the
      // test id from the parent.
      {20, 110, std::nullopt,
       R"({"anchored":null,"owners":[],"host":"RCTText","text":"Buy 3","testID":"card-1","rect":{"x":10,"y":105,"w":100,"h":20},"components":["ProductCard","List","App"]})"},
      // Of two equal areas, the later one in the walk, measured through
      // Fabric.
      {220, 320, std::nullopt,
       R"({"anchored":null,"owners":[],"host":"B","text":"b","testID":null,"rect":{"x":210,"y":310,"w":50,"h":50},"components":["List","App"]})"},
      // The anchor's view sits a status bar (24) lower than its box: the
      // offset is that of the card of the anchor's size nearest to it.
      {20, 134, Anchor{0, 124, 400, 40, 24},
       R"({"anchored":true,"owners":[],"host":"RCTText","text":"Buy 3","testID":"card-1","rect":{"x":10,"y":129,"w":100,"h":20},"components":["ProductCard","List","App"]})"},
      // Without the status bar, the second card is the nearest.
      {20, 150, Anchor{0, 140, 400, 40, 0},
       R"({"anchored":true,"owners":[],"host":"RCTText","text":"Other","testID":"card-2","rect":{"x":10,"y":145,"w":100,"h":20},"components":["ProductCard","List","App"]})"},
      // No view has the anchor's size: offset (0, sb), not anchored.
      {20, 134, Anchor{0, 124, 123, 77, 24},
       R"({"anchored":false,"owners":[],"host":"RCTText","text":"Buy 3","testID":"card-1","rect":{"x":10,"y":129,"w":100,"h":20},"components":["ProductCard","List","App"]})"},
      {1000, 1000, std::nullopt,
       R"({"error":"nothing at the point","anchored":null,"owners":[],"host":null,"text":null,"testID":null,"rect":null,"components":[]})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Brief(ProbeOn(t, c.x, c.y, c.anchor, kNoSources)), c.want)
        << c.x << "," << c.y;
  }
}

TEST(RNProbeTest, OwnersAndSourceCandidates) {
  RNRuntime rt(8081);
  KST_NEEDS_PROGRAM("node", "nodejs");
  ASSERT_TRUE(rt.ok());
  std::optional<RNProbed> p =
      ProbeOn(TargetOf(rt), 20, 110, std::nullopt, lib::kCollectSources);
  ASSERT_TRUE(p);
  // Long texts cut, functions and objects and a seventh simple prop left
  // out, children and style never sent.
  EXPECT_EQ(
      js::Stringify(bridge::Encode(p->owners)),
      R"([{"component":"ProductCard","props":{"title":")" +
          std::string(59, 'T') +
          "\u2026\",\"price\":3,\"id\":\"p1\",\"a\":\"x\",\"b\":true,\"c\":1}},"
          R"({"component":"List","props":{}},{"component":"App","props":{}}])");
  EXPECT_EQ(
      js::Stringify(bridge::Encode(p->sources)),
      R"j([{"name":"ProductCard","stack":"Error\n    at ProductCard (http://127.0.0.1:8081/index.bundle?platform=android:120:30)"},)j"
      R"j({"name":"List","stack":"Error\n    at List (http://127.0.0.1:8081/index.bundle?platform=android:200:5)"},)j"
      R"({"name":"App","file":"/p/src/App.tsx","line":0}])");
}

TEST(RNProbeTest, TheRuntimeThatDrawsThePickedFrameIsChosen) {
  RNRuntime release(1, /*hook=*/false), a(1), b(1);
  KST_NEEDS_PROGRAM("node", "nodejs");
  ASSERT_TRUE(release.ok() && a.ok() && b.ok());
  RNTarget gone = TargetOf(a, "gone");
  gone.ws = "ws://127.0.0.1:1/nothing";
  EXPECT_EQ(
      Brief(ProbeOn(TargetOf(release), 20, 110, std::nullopt, kNoSources)),
      R"j({"error":"no React DevTools hook (not a dev build?)","anchored":null,"owners":[],"host":null,"text":null,"testID":null,"rect":null,"components":[]})j");

  const Anchor fits{0, 124, 400, 40, 24}, fits_none{0, 124, 123, 77, 24};
  const struct {
    std::vector<RNTarget> targets;
    std::optional<Anchor> anchor;
    bool strict;
    std::string want;  // the chosen target's title, or "none"
  } cases[] = {
      {{gone, TargetOf(release, "release"), TargetOf(a, "a")}, fits, true, "a"},
      {{TargetOf(a, "a"), TargetOf(b, "b")}, std::nullopt, true, "a"},
      {{TargetOf(a, "a"), TargetOf(b, "b")}, fits_none, false, "a"},
      {{TargetOf(a, "a"), TargetOf(b, "b")}, fits_none, true, "none"},
      {{TargetOf(release, "release")}, std::nullopt, false, "none"},
      {{}, std::nullopt, false, "none"},
  };
  for (const auto& c : cases) {
    auto best = BestProbe(c.targets, c.anchor, kNoSources, c.strict, 20, 134);
    EXPECT_EQ(best ? best->first.title : "none", c.want);
  }
}

TEST(RNProbeTest, AFailedProbeDropsItsConnection) {
  RNRuntime rt(1);
  KST_NEEDS_PROGRAM("node", "nodejs");
  ASSERT_TRUE(rt.ok());
  const RNTarget t = TargetOf(rt);
  ASSERT_TRUE(ProbeOn(t, 20, 110, std::nullopt, kNoSources));
  std::shared_ptr<lib::Session> first = KeptDebuggerSession(t.ws);
  ASSERT_TRUE(first);
  // Kept across probes.
  ASSERT_TRUE(ProbeOn(t, 20, 110, std::nullopt, kNoSources));
  EXPECT_EQ(KeptDebuggerSession(t.ws), first);

  // The runtime stalls for a while: the probe outlives its time-out.
  ASSERT_TRUE(lib::Evaluate(*first, "globalThis.slowUntil = Date.now() + 2000",
                            10s, false));
  EXPECT_FALSE(ProbeOn(t, 20, 110, std::nullopt, kNoSources, 100ms));
  EXPECT_EQ(KeptDebuggerSession(t.ws), nullptr);
  first.reset();
  // Once it runs again, the next probe dials afresh.
  EXPECT_TRUE(testkit::WaitUntil(
      [&] { return ProbeOn(t, 20, 110, std::nullopt, kNoSources).has_value(); },
      60s));
  EXPECT_NE(KeptDebuggerSession(t.ws), nullptr);
}

}  // namespace
}  // namespace kst::integrations
