// The records the integrations pass around: the pick's process id, the
// JSON forms of a target, and the typed enricher adapter.
#include <gtest/gtest.h>

#include "integrations/app.h"
#include "integrations/enrichers/enricher.h"
#include "integrations/fakes_test.h"
#include "integrations/func_registry.h"
#include "integrations/lib/as_text_test.h"
#include "integrations/target.h"
#include "js/json.h"

namespace kst::integrations {
namespace {

Target Read(std::string_view json) {
  Target t;
  auto v = js::Parse(json);
  EXPECT_TRUE(v) << json;
  if (v) {
    EXPECT_EQ(Target::FromValue(*v, t), "") << json;
  }
  return t;
}

// Installs a fresh registry for the life of the object, as a bridge
// server does.
class ScopedRegistry {
 public:
  ScopedRegistry() : registry_(std::make_shared<FuncRegistry>()) {
    InstallFuncRegistry(registry_);
  }
  ~ScopedRegistry() { InstallFuncRegistry(nullptr); }
  FuncRegistry& operator*() { return *registry_; }

 private:
  std::shared_ptr<FuncRegistry> registry_;
};

TEST(PickAppTest, PidIsAPositiveWholeNumberOrUnknown) {
  struct Case {
    std::string json;
    long long want;
  };
  const Case cases[] = {
      {R"({"pid":123})", 123},
      {R"({"pid":"123"})", 123},
      {R"({"pid":" 42 "})", 42},
      {R"({"pid":12.9})", 12},
      {R"({})", 0},
      {R"({"pid":null})", 0},
      {R"({"pid":"abc"})", 0},
      {R"({"pid":0})", 0},
      {R"({"pid":-1})", 0},
      {R"({"pid":"-42"})", 0},
      {R"({"pid":-0.5})", 0},
      {R"({"pid":1e300})", 0},
      {R"({"pid":4294967295})", 0},
      {R"({"pid":true})", 1},
  };
  for (const auto& c : cases) {
    PickApp app;
    auto v = js::Parse(c.json);
    ASSERT_TRUE(v);
    EXPECT_EQ(bridge::Decode(*v, app), "") << c.json;
    EXPECT_EQ(app.Pid(), c.want) << c.json;
  }
}

TEST(TargetTest, TheJSONFormFollowsTheKindOfTarget) {
  Target android;
  android.surface = "android";
  android.serial = "emulator-5554";
  android.point = lib::Point{10, 20};
  android.front = "com.example";
  android.density = 2.75;
  android.inset_top = 24;
  Target android_node = android;
  android_node.node = lib::UINode{};
  android_node.node->text = "OK";
  Target android_hover = android_node;
  android_hover.hover = true;
  Target failed = android;
  failed.failed = "no-device";
  Target sim;
  sim.surface = "ios-simulator";
  sim.point = lib::Point{1, 2};
  sim.booted = 1;
  sim.device = SimScreen{"iPhone 15", "iOS 17.2", "U-1", std::nullopt};
  Target sim_hover = sim;
  sim_hover.hover = true;
  Target mac;
  mac.surface = "macos";
  mac.point = lib::Point{5, 6};
  mac.window_rect = lib::Rect{0, 0, 100, 50};
  mac.serial = "ignored";

  const std::string node =
      R"({"depth":0,"class":"","resourceId":"","text":"OK","desc":"","package":"","clickable":false,"bounds":null})";
  struct Case {
    const Target& target;
    std::string want;
  };
  const Case cases[] = {
      {failed,
       R"({"surface":"android","point":{"x":10,"y":20},"front":null,"failed":"no-device"})"},
      // Without a node the activity is written (null when unknown).
      {android,
       R"({"surface":"android","serial":"emulator-5554","avd":null,"size":null,"point":{"x":10,"y":20},"mapped":false,"node":null,"front":"com.example","density":2.75,"insetTop":24,"activity":null})"},
      {android_node,
       R"({"surface":"android","serial":"emulator-5554","avd":null,"size":null,"point":{"x":10,"y":20},"mapped":false,"node":)" +
           node + R"(,"front":"com.example","density":2.75,"insetTop":24})"},
      {android_hover,
       R"({"surface":"android","serial":"emulator-5554","point":{"x":10,"y":20},"node":)" +
           node + R"(,"front":"com.example","density":2.75,"insetTop":24})"},
      {sim,
       R"({"surface":"ios-simulator","point":{"x":1,"y":2},"screenPoint":null,"node":null,"windowRect":null,"device":{"name":"iPhone 15","runtime":"iOS 17.2","udid":"U-1","points":null},"booted":1,"apps":null,"front":null})"},
      {sim_hover,
       R"({"surface":"ios-simulator","point":{"x":1,"y":2},"node":null,"device":{"name":"iPhone 15","runtime":"iOS 17.2","udid":"U-1","points":null},"front":null})"},
      {mac,
       R"({"surface":"macos","point":{"x":5,"y":6},"windowRect":{"x":0,"y":0,"w":100,"h":50},"front":null})"},
  };
  for (const auto& c : cases) EXPECT_EQ(Json(c.target.ToValue()), c.want);
}

TEST(TargetTest, ScreenMappingsTravelOnlyWhileABridgeRuns) {
  Target t;
  t.surface = "android";
  t.failed = "x";
  t.to_screen = Doubled;
  // No bridge server: never a toScreen.
  EXPECT_FALSE(js::Get(t.ToValue(), "toScreen").IsObject());
  {
    ScopedRegistry registry;
    // Each writing hands out a new number.
    EXPECT_EQ(Json(js::Get(t.ToValue(), "toScreen")), R"({"$fn":0})");
    EXPECT_EQ(Json(js::Get(t.ToValue(), "toScreen")), R"({"$fn":1})");
    // The copy stored with an enrichment never carries one.
    Target stored = t;
    stored.plain = true;
    EXPECT_FALSE(js::Get(stored.ToValue(), "toScreen").IsObject());

    // Read back, the number gives the function again.
    Target back = Read(R"({"surface":"android","ToScreen":{"$fn":1}})");
    ASSERT_TRUE(back.to_screen);
    EXPECT_EQ(back.to_screen({1, 2, 4, 8}).w, 6);
    for (const char* json :
         {R"({"toScreen":{"$fn":7}})", R"({"toScreen":{"$fn":-1}})",
          R"({"toScreen":{"$fn":"0"}})", R"({"toScreen":5})"}) {
      EXPECT_FALSE(Read(json).to_screen) << json;
    }
  }
  EXPECT_FALSE(Read(R"({"toScreen":{"$fn":0}})").to_screen);
}

TEST(TargetTest, ReadingTakesEveryMemberWhateverTheSurface) {
  const Target t = Read(
      R"({"SURFACE":"macos","serial":"s","avd":"Pixel","booted":2,"apps":["a"],"hover":true,"plain":true,"insetTop":3,"screenPoint":{"x":1,"y":1}})");
  EXPECT_EQ(t.surface, "macos");
  EXPECT_EQ(t.serial, "s");
  EXPECT_EQ(t.avd, "Pixel");
  EXPECT_EQ(t.booted, 2);
  ASSERT_TRUE(t.apps);
  EXPECT_EQ(t.apps->size(), 1u);
  EXPECT_EQ(t.inset_top, 3);
  ASSERT_TRUE(t.screen_point);
  EXPECT_FALSE(t.hover);
  EXPECT_FALSE(t.plain);

  // A member of the wrong shape is reported, and the rest is read.
  Target partial;
  auto v = js::Parse(R"({"booted":"two","serial":"s2"})");
  ASSERT_TRUE(v);
  EXPECT_NE(Target::FromValue(*v, partial), "");
  EXPECT_EQ(partial.serial, "s2");
}

TEST(EnricherTest, TheAdapterKeepsTheTypedRules) {
  const Enricher e = NewEnricher(FakeSpec());
  EXPECT_EQ(e.id, "fake");
  EXPECT_EQ(e.surfaces, std::vector<std::string>{"macos"});
  // Operations the fake enricher leaves out stay out; format is always there.
  EXPECT_FALSE(e.matches);
  EXPECT_FALSE(e.head);
  EXPECT_FALSE(e.refine_hover);
  EXPECT_TRUE(e.format);

  App app;
  Ctx ctx;
  app.pid = 9;
  Connection c = e.connect(app, ctx);
  ASSERT_TRUE(c.handle.has_value());
  EXPECT_EQ(c.reason, "");  // a handle drops the reason
  app.pid = 0;
  Connection none = e.connect(app, ctx);
  EXPECT_FALSE(none.handle.has_value());
  EXPECT_EQ(none.reason, "not running");

  Result<AnyValue> r = e.resolve(c.handle, Target{}, ctx);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(Json(e.result_type.encode(*r)), R"({"text":"port 9"})");
  EXPECT_FALSE(e.resolve(std::any(FakeHandle{0}), Target{}, ctx)->has_value());
  EXPECT_EQ(
      e.resolve(std::any(FakeHandle{-1}), Target{}, ctx).error().message(),
      "refused");
  // Not a handle of this enricher: the call fails.
  EXPECT_FALSE(e.resolve(std::any(std::string("x")), Target{}, ctx));

  // A result of another type is described as an empty result.
  EXPECT_FALSE(e.describe(std::any(42), ctx).has_value());
  AnyValue context = e.describe(*r, ctx);
  EXPECT_EQ(Json(e.context_type.encode(context)), R"({"widget":"port 9"})");
  auto lines = e.format(context);
  ASSERT_TRUE(lines);
  EXPECT_EQ(*lines, std::vector<std::string>{"widget: port 9"});
  EXPECT_FALSE(e.format(std::any(FakeFound{})));

  // The codecs read JSON into the enricher's own types.
  EXPECT_EQ(
      std::any_cast<FakeHandle>(e.handle_type.decode(js::null)->value).port, 0);
  EXPECT_EQ(std::any_cast<FakeHandle>(
                e.handle_type.decode(js::NewObject("port", 3))->value)
                .port,
            3);
  EXPECT_EQ(e.handle_type.decode(js::NewObject("port", "x")).error().message(),
            "port: cannot unmarshal string into int32");
}

}  // namespace
}  // namespace kst::integrations
