#include "mac/app/pages/setup_target.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mac/app/picking/ax.h"
#include "mac/platform/headless/world.h"
#include "mac/platform/json_lines.h"

namespace kst::mac {
namespace {

using platform::Point;
using Win = SetupTarget::Win;

TEST(SetupTargetTest, EdgesAndInvisibleWindows) {
  const Win setup{10, 100, 0, 1, {100, 100, 760, 520}, ""};
  auto cover = [](double alpha) {
    return Win{22, 200, 0, alpha, {0, 0, 2000, 2000}, "Other"};
  };
  struct Case {
    Point point;
    std::vector<Win> windows;
    bool want;
  };
  const Case cases[] = {
      {{100, 100}, {setup}, true},  // left and top edges are inside
      {{100, 300}, {setup}, true},
      {{860, 300}, {setup}, false},  // right edge is outside
      {{300, 620}, {setup}, false},  // bottom edge is outside
      {{859.9, 619.9}, {setup}, true},
      {{300, 300}, {cover(0), setup}, true},  // alpha 0 does not hide it
      {{300, 300}, {cover(-1), setup}, true},
      {{300, 300}, {cover(0.01), setup}, false},  // alpha 0.01 does
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SetupTarget::Decide(c.point, c.windows, 10, 100), c.want)
        << c.point.x << "," << c.point.y;
  }
}

TEST(SetupTargetTest, UnusableEntriesAreSkippedAndMissingMembersDefault) {
  platform::WindowEntry full{
      1, 2, 3, 0.5, platform::Rect{1, 2, 3, 4}, "x", std::nullopt};
  auto without = [&](auto clear) {
    platform::WindowEntry e = full;
    clear(e);
    return SetupTarget::Usable(e);
  };
  EXPECT_FALSE(without([](auto& e) { e.number.reset(); }));
  EXPECT_FALSE(without([](auto& e) { e.pid.reset(); }));
  EXPECT_FALSE(without([](auto& e) { e.bounds.reset(); }));
  auto defaults = without([](auto& e) {
    e.layer.reset();
    e.alpha.reset();
    e.owner.reset();
  });
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->layer, 0);
  EXPECT_EQ(defaults->alpha, 1.0);
  EXPECT_EQ(defaults->owner, "");
}

TEST(SetupTargetTest, ContainsReadsTheRecordAndTheWindowList) {
  // A 1920 x 1080 main display; the setup window at (100, 100) top-left,
  // 760 x 520, under the app's overlay; the drawer over part of it.
  auto world = headless::ParseWorld(R"({
    "self": {"pid": 100},
    "windows": [
      {"number": 11, "pid": 100, "layer": 1000, "alpha": 1,
       "bounds": {"x": 0, "y": 0, "w": 1920, "h": 1080}},
      {"number": 12, "pid": 100, "layer": 3, "alpha": 1,
       "bounds": {"x": 600, "y": 80, "w": 400, "h": 600}},
      {"number": 10, "pid": 100, "layer": 0, "alpha": 1,
       "bounds": {"x": 100, "y": 100, "w": 760, "h": 520}}
    ]})");
  ASSERT_TRUE(world) << world.error().message();
  headless::SetWorld(*world);

  SetupTarget::Track(std::nullopt);
  EXPECT_FALSE(SetupTarget::Contains({300, 300}));
  // AppKit's frame of that window: y from the bottom, 1080 - 620 = 460.
  SetupTarget::Track(SetupTarget::Window{10, {100, 460, 760, 520}});
  auto recorded = SetupTarget::Recorded();
  ASSERT_TRUE(recorded);
  EXPECT_EQ(recorded->number, 10);
  EXPECT_EQ(recorded->frame, (platform::Rect{100, 100, 760, 520}));
  EXPECT_TRUE(SetupTarget::Contains({300, 300}));
  EXPECT_FALSE(SetupTarget::Contains({700, 300}));  // under the drawer
  EXPECT_FALSE(SetupTarget::Contains({50, 50}));    // outside the frame

  // A window not on screen yet is not recorded.
  SetupTarget::Track(SetupTarget::Window{0, {100, 460, 760, 520}});
  EXPECT_FALSE(SetupTarget::Recorded());
  SetupTarget::Track(SetupTarget::Window{10, {100, 460, 760, 520}});
  SetupTarget::Forget();
  EXPECT_FALSE(SetupTarget::Contains({300, 300}));
  headless::SetWorld(headless::World{});
}

TEST(SetupTargetTest, SelfCheckPrintsEveryCaseAndPasses) {
  std::vector<std::string> lines;
  int failed = SetupTarget::CheckRules(
      [&](const js::Value& v) { lines.push_back(platform::JsonLine(v)); });
  EXPECT_EQ(failed, 0);
  ASSERT_EQ(lines.size(), 15u);
  EXPECT_EQ(lines[0],
            R"({"case":"on the setup window","setup":true,"want":true})");
  EXPECT_EQ(lines[14], R"({"ok":true})");
}

TEST(SetupTargetTest, SummaryOfAnElementPickedOnThePage) {
  const std::string long_name(300, 'n');
  auto world = headless::ParseWorld(
      R"({"accessibility": [{"pid": 1001, "children": [
    {"AXRole": "AXButton", "AXTitle": ")" +
      long_name +
      R"(", "AXValue": "", "frame": {"x": 0, "y": 0, "w": 10, "h": 10}},
    {"AXValue": "typed text", "frame": {"x": 10, "y": 0, "w": 10, "h": 10}}
  ]}]})");
  ASSERT_TRUE(world) << world.error().message();
  headless::SetWorld(*world);
  auto button = AX::ElementAt({5, 5}, true);
  auto field = AX::ElementAt({15, 5}, true);
  ASSERT_TRUE(button && field);

  // The setup window at (100, 100) in top-left coordinates.
  SetupTarget::Track(SetupTarget::Window{10, {100, 460, 760, 520}});
  js::Object summary =
      SetupTarget::Summary(*button, {110.9, 99.5, 40.7, 20.2}, {110.9, 99.5});
  EXPECT_EQ(summary.Get("name").AsString(), std::string(120, 'n'));
  summary.Set("name", "");
  EXPECT_EQ(
      platform::JsonLine(js::Value(summary)),
      R"({"name":"","point":{"x":10,"y":0},"rect":{"h":20,"w":40,"x":10,"y":0},)"
      R"("role":"AXButton","short":"button \"nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn\"","tag":"button"})");

  // Closed: neither rect nor point; no role reads AXUnknown; no name.
  SetupTarget::Forget();
  EXPECT_EQ(
      platform::JsonLine(
          js::Value(SetupTarget::Summary(*field, {1, 2, 3, 4}, {1, 2}))),
      R"({"role":"AXUnknown","short":"unknown","tag":"unknown","text":"typed text"})");
  headless::SetWorld(headless::World{});
}

}  // namespace
}  // namespace kst::mac
