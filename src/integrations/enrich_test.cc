#include "integrations/enrich.h"

#include <gtest/gtest.h>

#include "integrations/hover.h"
#include "js/json.h"
#include "testkit/testkit.h"

namespace kst::integrations {
namespace {

TEST(EnrichTest, ObjectKeysAndTheirOrder) {
  Enrichment e;
  e.integration = "flutter";
  e.surface = "ios-simulator";
  e.name = "Flutter";
  e.lines = {"widget: Text"};
  EXPECT_EQ(
      js::Stringify(EnrichmentObject(e)),
      R"({"integration":"flutter","surface":"ios-simulator","name":"Flutter","context":null,"target":null,"appLabel":null,"head":null,"hint":null,"reason":null,"lines":["widget: Text"]})");
  e.tier = "core";
  e.app_label = "Runner";
  e.claimed = true;
  e.head = js::NewObject("tag", "Text", "name", js::null);
  EXPECT_EQ(
      js::Stringify(EnrichmentObject(e)),
      R"({"integration":"flutter","surface":"ios-simulator","name":"Flutter","tier":"core","context":null,"target":null,"appLabel":"Runner","head":{"tag":"Text","name":null},"hint":null,"reason":null,"claimed":true,"lines":["widget: Text"]})");
  HoverResult h{"android", {1, 2, 3, 4}, "button", std::nullopt};
  EXPECT_EQ(
      js::Stringify(HoverObject(h)),
      R"({"integration":"android","rect":{"x":1,"y":2,"w":3,"h":4},"role":"button","name":null})");
}

TEST(EnrichTest, OnlyAppPicksWithIntegrationsOn) {
  int logged = 0;
  LogFn log = [&](std::string_view) { ++logged; };
  for (const char* data :
       {"", "[]", R"({"kind":"web"})", R"({"kind":"app"})"}) {
    EXPECT_FALSE(EnrichDesktopPick(data, 0, log).has_value()) << data;
  }
  testkit::ScopedEnv off("KESTRINE_INTEGRATIONS", "0");
  EXPECT_FALSE(EnrichDesktopPick(R"({"kind":"app"})", 1, log).has_value());
  EXPECT_FALSE(InspectDesktopPoint(R"({"kind":"app"})", log).has_value());
  EXPECT_EQ(logged, 0);
}

}  // namespace
}  // namespace kst::integrations
