#include "mac/app/shell/idle.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mac/platform/headless/headless.h"
#include "mac/platform/json_lines.h"

namespace kst::mac {
namespace {

TEST(IdleTest, FirstRuleThatAppliesGivesTheVerdict) {
  struct Case {
    Idle::State state;
    double after;
    bool idle;
    std::string why;
  };
  auto state = [](double idle_for) {
    Idle::State s;
    s.idle_for = idle_for;
    return s;
  };
  Idle::State everything = state(3600);
  everything.drawer_open = everything.setup_open = everything.picking =
      everything.narrating = true;
  everything.picks_in_flight = 2;
  Idle::State narrating_and_picking = state(3600);
  narrating_and_picking.narrating = narrating_and_picking.picking = true;
  Idle::State setup_and_more = everything;
  setup_and_more.drawer_open = false;
  Idle::State one_pick = state(3600), three_picks = state(3600);
  one_pick.picks_in_flight = 1;
  three_picks.picks_in_flight = 3;
  const Case cases[] = {
      {state(300), 300, true, "idle for 300s"},  // equal counts as idle
      {state(299.9), 300, false, "used 299s ago (waits for 300s)"},
      {state(3600.7), 300, true, "idle for 3600s"},
      {state(12), 60.9, false, "used 12s ago (waits for 60s)"},
      // A clock set back gives a negative time, never "-0s".
      {state(-0.4), 300, false, "used 0s ago (waits for 300s)"},
      {everything, 300, false, "the drawer is open"},
      {setup_and_more, 300, false, "Get started is open"},
      {narrating_and_picking, 300, false, "a narration is in progress"},
      {one_pick, 300, false, "1 pick on the way to the hub"},
      {three_picks, 300, false, "3 picks on the way to the hub"},
  };
  for (const Case& c : cases) {
    Idle::Verdict v = Idle::Decide(c.state, c.after);
    EXPECT_EQ(v.idle, c.idle) << c.why;
    EXPECT_EQ(v.why, c.why);
  }
}

TEST(IdleTest, WaitComesFromTheEnvironmentOnlyInDeveloperBuilds) {
  struct Case {
    bool dev;
    std::optional<std::string> value;
    double want;
  };
  const Case cases[] = {
      {true, "60", 60},   {true, "2.5", 2.5},   {true, "+20", 20},
      {true, "0", 0},     {false, "60", 300},   {true, std::nullopt, 300},
      {true, "", 300},    {true, "60s", 300},   {true, " 60", 300},
      {true, "60 ", 300}, {true, "-5", 300},    {true, "inf", 300},
      {true, "nan", 300}, {true, "1e999", 300},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Idle::AfterFor(c.dev, c.value), c.want)
        << c.dev << " " << c.value.value_or("(unset)");
  }
}

TEST(IdleTest, AnOpenWindowRestartsTheIdleClock) {
  bool drawer = false;
  int64_t in_flight = 0;
  Idle::SetSources({.drawer_open = [&] { return drawer; },
                    .setup_open = {},
                    .picking = {},
                    .narrating = {},
                    .picks_in_flight = [&] { return in_flight; }});
  Idle::Use();
  headless::AdvanceClock(std::chrono::seconds(400));
  Idle::State s = Idle::Now();
  EXPECT_GE(s.idle_for, 400);
  EXPECT_FALSE(s.drawer_open);
  EXPECT_TRUE(Idle::Decide(s, 300).idle);

  // While the drawer is open every look counts as use...
  drawer = true;
  in_flight = 2;
  s = Idle::Now();
  EXPECT_TRUE(s.drawer_open);
  EXPECT_EQ(s.picks_in_flight, 2);
  headless::AdvanceClock(std::chrono::seconds(400));
  Idle::Now();
  // ...so right after it closes the app has just been used.
  drawer = false;
  in_flight = 0;
  s = Idle::Now();
  EXPECT_LT(s.idle_for, 5);
  EXPECT_FALSE(Idle::Decide(s, 300).idle);
  Idle::SetSources({});
}

TEST(IdleTest, SelfCheckPrintsEveryCaseAndPasses) {
  std::vector<std::string> lines;
  int failed = Idle::CheckRules(
      [&](const js::Value& v) { lines.push_back(platform::JsonLine(v)); });
  EXPECT_EQ(failed, 0);
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(
      lines[2],
      R"j({"case":"used 4 min ago","idle":false,"want":false,"why":"used 240s ago (waits for 300s)"})j");
  EXPECT_EQ(lines[8], R"({"ok":true})");
}

}  // namespace
}  // namespace kst::mac
