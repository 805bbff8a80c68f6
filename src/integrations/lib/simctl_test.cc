/*
 * Checks the simctl parsers on literal text and the calls that run tools against fake ones. The
 * fakes record their command lines, so the tests can tell a kept answer from a second run and an
 * early refusal from a failed tool. Results are mostly compared as JSON, which covers field names
 * and nulls along with the values.
 */
#include "integrations/lib/simctl.h"

#include <gtest/gtest.h>

#include "integrations/lib/as_text_test.h"
#include "integrations/lib/fake_simctl_test.h"
#include "js/json.h"

namespace kst::integrations::lib {
namespace {

using Texts = std::vector<std::string>;

TEST(SimctlTest, BootedDevicesWithTheirRuntimesNamed) {
  // Each odd entry takes another way out of the parser: states that are not exactly "Booted", an
  // array element that is a bare string, a device with no udid or name, and a runtime whose value
  // is an object instead of an array.
  const std::string text = R"({"devices":{
    "com.apple.CoreSimulator.SimRuntime.iOS-17-2":[
      {"state":"Booted","udid":"U1","name":"iPhone 15 Pro","deviceTypeIdentifier":"T1"},
      {"state":"Shutdown","udid":"U2","name":"iPhone 15"},
      {"state":"Booting","udid":"U3","name":"iPad"},
      {"state":"booted","udid":"U4","name":"lower case"},
      "Booted",
      {"state":"Booted","deviceTypeIdentifier":""}],
    "com.apple.CoreSimulator.SimRuntime.watchOS-10":[
      {"state":"Booted","udid":"W","name":"Watch"}],
    "com.apple.CoreSimulator.SimRuntime.xrOS-1-0":{"state":"Booted"},
    "custom-9":[{"state":"Booted","udid":"C","name":"Custom","deviceTypeIdentifier":"T9"}],
    "com.apple.CoreSimulator.SimRuntime.xrOS-1-0-1":[{"state":"Booted","udid":"X","name":"Vision"}]
  }})";
  // The device without a udid stays in the list with "undefined" as its text, and its empty type
  // becomes null. The xrOS-1-0 runtime adds nothing because its value is no array.
  EXPECT_EQ(
      Json(ParseBooted(text)),
      R"([{"udid":"U1","name":"iPhone 15 Pro","runtime":"iOS 17.2","type":"T1"},)"
      R"({"udid":"undefined","name":"undefined","runtime":"iOS 17.2","type":null},)"
      R"({"udid":"W","name":"Watch","runtime":"watchOS 10","type":null},)"
      R"({"udid":"C","name":"Custom","runtime":"custom 9","type":"T9"},)"
      R"({"udid":"X","name":"Vision","runtime":"xrOS-1-0-1","type":null}])");
  for (const char* bad : {"", "[]", "{oops", R"({"devices":[]})", "{}"}) {
    EXPECT_TRUE(ParseBooted(bad).empty()) << bad;
  }
}

TEST(SimctlTest, RunningAppsOnceEachWithoutApplesOwn) {
  // The counter app runs twice under different bracketed suffixes and must appear once, at its
  // first place. The backboardd line has no UIKitApplication label, and mobilesafari has one but
  // belongs to Apple.
  const std::string listing =
      "PID\tStatus\tLabel\n"
      "123\t0\tUIKitApplication:com.example.counter[7f1a][rb-legacy]\n"
      "124\t0\tUIKitApplication:com.apple.mobilesafari[11]\n"
      "-\t0\tcom.apple.backboardd\n"
      "125\t0\tUIKitApplication:dev.shop-app.ios[22]\n"
      "126\t0\tUIKitApplication:com.example.counter[7f1b]\n";
  EXPECT_EQ(ParseRunningApps(listing),
            (Texts{"com.example.counter", "dev.shop-app.ios"}));
  EXPECT_TRUE(ParseRunningApps("").empty());
}

TEST(SimctlTest, TheDeviceAWindowShows) {
  const SimDevice phone{"A", "iPhone 15", "iOS 17.2", std::nullopt};
  const SimDevice pro{"B", "iPhone 15 Pro", "iOS 17.2", std::nullopt};
  struct Case {
    std::vector<SimDevice> devices;
    std::string title;
    std::string want;  // udid, or empty for none
  };
  // The first title begins with both names, so the longer must win; the second begins with only
  // the shorter, though that device comes last. "Simulator" names no device and is settled only
  // when a single one is given.
  const Case cases[] = {
      {{phone, pro}, "iPhone 15 Pro – iOS 17.2", "B"},
      {{pro, phone}, "iPhone 15 – iOS 17.2", "A"},
      {{phone}, "Simulator", "A"},
      {{phone, pro}, "Simulator", ""},
      {{}, "iPhone 15", ""},
  };
  for (const Case& c : cases) {
    std::optional<SimDevice> d = DeviceForWindow(c.devices, c.title);
    EXPECT_EQ(d ? d->udid : "", c.want) << c.title;
  }
}

TEST(SimctlTest, ProfilesReadAsPoints) {
  // 1179 / 3 = 393 and 2556 / 3 = 852; the extra key "x" does no harm.
  EXPECT_EQ(
      Json(ParseProfile(
          R"({"mainScreenWidth":1179,"mainScreenHeight":2556,"mainScreenScale":3,"x":1})")),
      R"({"w":393,"h":852,"scale":3})");
  // The last three fail for different reasons: no scale, a width of zero, and a width given as a
  // string, which is not converted.
  for (
      const char* bad :
      {"", "[]", R"({"mainScreenWidth":1179,"mainScreenHeight":2556})",
       R"({"mainScreenWidth":0,"mainScreenHeight":2556,"mainScreenScale":3})",
       R"({"mainScreenWidth":"1179","mainScreenHeight":2556,"mainScreenScale":3})"}) {
    EXPECT_FALSE(ParseProfile(bad)) << bad;
  }
  // Through the bridge the text may come as the parsed value.
  JSONText t;
  JSONText::FromValue(js::Parse(R"({"a":[1]})").value(), t);
  EXPECT_EQ(t.text, R"({"a":[1]})");
  // A string value gives its contents, without the quotes that its JSON form would have.
  JSONText::FromValue(js::Value("{\"b\":2}"), t);
  EXPECT_EQ(t.text, "{\"b\":2}");
}

TEST(SimctlTest, ScreenSizesComeFromTheTypesProfileAndAreKept) {
  FakeSimctl fake;
  fake.IphoneProfile();
  EXPECT_FALSE(ScreenPoints(""));
  // An empty identifier is turned away before any tool is started.
  EXPECT_TRUE(fake.Calls("xcrun").empty());

  EXPECT_EQ(Json(ScreenPoints(FakeSimctl::kIphone15Pro)),
            R"({"w":393,"h":852,"scale":3})");
  ASSERT_EQ(fake.Calls("plutil").size(), 1u);
  EXPECT_TRUE(fake.Calls("plutil")[0].starts_with("-convert json -o - /"));
  EXPECT_TRUE(fake.Calls("plutil")[0].ends_with(
      "iPhone 15 Pro.simdevicetype/Contents/Resources/profile.plist"));
  // A type that is not listed gives none, and that answer is kept too.
  EXPECT_FALSE(ScreenPoints("com.example.unknown"));
  EXPECT_EQ(Json(ScreenPoints(FakeSimctl::kIphone15Pro)),
            R"({"w":393,"h":852,"scale":3})");
  EXPECT_FALSE(ScreenPoints("com.example.unknown"));
  // Four lookups of two types made two listings, one for each type, so both the size and the
  // failure came from the cache the second time.
  EXPECT_EQ(fake.Calls("xcrun"), (Texts{"simctl list devicetypes -j",
                                        "simctl list devicetypes -j"}));
  EXPECT_EQ(fake.Calls("plutil").size(), 1u);
}

TEST(SimctlTest, AMissingProfileOrAFailingToolGivesNoSize) {
  FakeSimctl fake;
  // The first entry is passed over for its empty bundle path. The second is chosen, but its
  // profile does not exist, so the lookup ends before plutil would run.
  fake.Write("types.json",
             R"({"devicetypes":[{"identifier":"T","bundlePath":""},)"
             R"({"identifier":"T","bundlePath":"/nowhere/T.simdevicetype"}]})");
  EXPECT_FALSE(ScreenPoints("T"));
  EXPECT_TRUE(fake.Calls("plutil").empty());

  // No device list at all: the booted devices are unknown, not none.
  EXPECT_FALSE(BootedDevices());
  fake.Write("booted.json", R"({"devices":{}})");
  ASSERT_TRUE(BootedDevices());
  EXPECT_TRUE(BootedDevices()->empty());
  // Unlike BootedDevices, RunningApps has no separate answer for a failed tool: that too is an
  // empty list.
  EXPECT_TRUE(RunningApps("U1").empty());
  EXPECT_EQ(fake.Calls("xcrun").back(), "simctl spawn U1 launchctl list");
}

}  // namespace
}  // namespace kst::integrations::lib
