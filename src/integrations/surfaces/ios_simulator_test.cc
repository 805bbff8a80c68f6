#include "integrations/surfaces/ios_simulator.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "integrations/lib/as_text_test.h"
#include "integrations/lib/fake_simctl_test.h"
#include "js/json.h"

namespace kst::integrations {
namespace {

using lib::FakeSimctl;
using Texts = std::vector<std::string>;

constexpr const char* kBooted = R"({"devices":{
  "com.apple.CoreSimulator.SimRuntime.iOS-17-2":[
    {"state":"Booted","udid":"U1","name":"iPhone 15 Pro",
     "deviceTypeIdentifier":"com.apple.CoreSimulator.SimDeviceType.iPhone-15-Pro"},
    {"state":"Booted","udid":"U2","name":"iPhone 15"}]}})";

class IosSimulatorTest : public ::testing::Test {
 protected:
  IosSimulatorTest() {
    ForgetBootedDevicesForTest();
    fake_.IphoneProfile();
    fake_.Write("booted.json", kBooted);
    std::string listing;
    for (int i = 1; i <= 7; ++i) {
      listing += "1\t0\tUIKitApplication:com.example.app" + std::to_string(i) +
                 "[1]\n";
    }
    fake_.Write("launchctl.txt", listing);
    app_.bundle_id = "com.apple.iphonesimulator";
    app_.window = "iPhone 15 Pro";
    app_.window_rect = lib::Rect{90, 20, 413, 900};
    app_.rect = lib::Rect{120, 70, 20, 10};
    app_.data.name = "Increment";
    // The device's screen at one screen point per device point.
    app_.data.screen_rect = lib::Rect{100, 50, 393, 852};
  }
  ~IosSimulatorTest() override { ForgetBootedDevicesForTest(); }

  FakeSimctl fake_;
  Surface s_ = IosSimulatorSurface();
  App app_;
};

TEST_F(IosSimulatorTest, APickOnADeviceWithItsAppsAndItsPoint) {
  EXPECT_TRUE(s_.detect(app_));
  EXPECT_EQ(s_.locate_timeout, std::chrono::milliseconds(2500));
  Located found = s_.locate(app_, lib::Point{110, 60}, Ctx());
  ASSERT_TRUE(found.target) << found.reason;
  const Target& t = *found.target;
  const js::Value v = t.ToValue();
  EXPECT_EQ(Json(js::Get(v, "point")), R"({"x":10,"y":10})");
  EXPECT_EQ(Json(js::Get(v, "screenPoint")), R"({"x":110,"y":60})");
  EXPECT_EQ(Json(js::Get(v, "node", "bounds")),
            R"({"x1":20,"y1":20,"x2":40,"y2":30})");
  EXPECT_EQ(Json(js::Get(v, "node", "text")), R"("Increment")");
  EXPECT_EQ(
      Json(js::Get(v, "device")),
      R"({"name":"iPhone 15 Pro","runtime":"iOS 17.2","udid":"U1","points":{"w":393,"h":852,"scale":3}})");
  EXPECT_EQ(Json(js::Get(v, "booted")), "2");
  EXPECT_EQ(
      Json(js::Get(v, "apps")),
      R"(["com.example.app1","com.example.app2","com.example.app3","com.example.app4","com.example.app5","com.example.app6"])");
  ASSERT_TRUE(t.to_screen);
  EXPECT_EQ(Json(bridge::Encode(t.to_screen({20, 20, 40, 30}))),
            R"({"x":120,"y":70,"w":20,"h":10})");
  // Asked beside the screen size, so in either order.
  const Texts calls = fake_.Calls("xcrun");
  EXPECT_NE(std::ranges::find(calls, "simctl spawn U1 launchctl list"),
            calls.end());

  EXPECT_EQ(s_.format(t, false),
            (Texts{"stack: iOS Simulator  \u00b7  iPhone 15 Pro (iOS 17.2)  "
                   "\u00b7  U1",
                   "apps running: com.example.app1, com.example.app2, "
                   "com.example.app3, com.example.app4, com.example.app5, "
                   "com.example.app6"}));
  EXPECT_EQ(s_.format(t, true), Texts{"simulator: iPhone 15 Pro (iOS 17.2)"});
  EXPECT_EQ(s_.label(t, "com.example.app1"),
            "iOS Simulator (iPhone 15 Pro, iOS 17.2)  \u00b7  com.example.app1"
            "  (a phone app, picked through accessibility)");
}

TEST_F(IosSimulatorTest, WithoutADeviceOrAMappingTheTargetSaysWhatItKnows) {
  // Two devices and a title that names neither: no device, no apps.
  app_.window = "Simulator";
  Located found = s_.locate(app_, lib::Point{110, 60}, Ctx());
  ASSERT_TRUE(found.target);
  EXPECT_EQ(
      Json(found.target->ToValue()),
      R"({"surface":"ios-simulator","point":null,"screenPoint":{"x":110,"y":60},"node":null,"windowRect":{"x":90,"y":20,"w":413,"h":900},"device":null,"booted":2,"apps":[],"front":null})");
  EXPECT_EQ(s_.format(*found.target, false),
            Texts{"stack: iOS Simulator  \u00b7  2 booted devices"});
  EXPECT_TRUE(s_.format(*found.target, true).empty());
  EXPECT_EQ(s_.label(*found.target, ""),
            "iOS Simulator (no device)  (a phone app, picked through "
            "accessibility)");

  // A device turned sideways fails the shape test: device and apps, but
  // no device point.
  app_.window = "iPhone 15 Pro";
  app_.data.screen_rect = lib::Rect{100, 50, 852, 393};
  found = s_.locate(app_, lib::Point{110, 60}, Ctx());
  ASSERT_TRUE(found.target);
  EXPECT_FALSE(found.target->point);
  EXPECT_FALSE(found.target->node);
  EXPECT_FALSE(found.target->to_screen);
  ASSERT_TRUE(found.target->device);
  EXPECT_EQ(found.target->device->udid, "U1");
}

TEST_F(IosSimulatorTest, NoSimctlOrNothingBooted) {
  fake_.Write("booted.json", "not json");
  Located found = s_.locate(app_, lib::Point{1, 1}, Ctx());
  EXPECT_FALSE(found.target);
  EXPECT_EQ(found.reason, "none-booted");

  FakeSimctl broken;  // no fixtures: every command fails
  found = s_.locate(app_, lib::Point{1, 1}, Ctx());
  EXPECT_FALSE(found.target);
  EXPECT_EQ(found.reason, "no-simctl");
  EXPECT_EQ(s_.hint("no-simctl"),
            "install Xcode's command line tools (xcrun simctl) to name the "
            "simulated device and its apps");
  EXPECT_EQ(s_.hint("none-booted"), "");
}

TEST_F(IosSimulatorTest, HoversReuseTheBootedListAndNeverAskForApps) {
  for (int i = 0; i < 3; ++i) {
    std::optional<Hover> h = s_.hover(app_, lib::Point{110.0 + i, 60});
    ASSERT_TRUE(h);
    ASSERT_TRUE(h->target);
    EXPECT_FALSE(h->rect);
    EXPECT_EQ(
        Json(h->target->ToValue()),
        R"({"surface":"ios-simulator","point":{"x":)" + std::to_string(10 + i) +
            R"(,"y":10},"node":{"depth":0,"class":"","resourceId":"","text":"","desc":"","package":"","clickable":false,"bounds":{"x1":20,"y1":20,"x2":40,"y2":30}},"device":{"name":"iPhone 15 Pro","runtime":"iOS 17.2","udid":"U1","points":{"w":393,"h":852,"scale":3}},"front":null})");
  }
  EXPECT_EQ(fake_.Calls("xcrun"), (Texts{"simctl list devices booted -j",
                                         "simctl list devicetypes -j"}));
  // The pick data's window names the device when the app has none; no
  // point or no mapping: no answer.
  app_.window = "";
  app_.data.window = "iPhone 15 Pro";
  EXPECT_TRUE(s_.hover(app_, lib::Point{110, 60}));
  EXPECT_FALSE(s_.hover(app_, std::nullopt));
  app_.data.screen_rect.reset();
  EXPECT_FALSE(s_.hover(app_, lib::Point{110, 60}));
}

}  // namespace
}  // namespace kst::integrations
