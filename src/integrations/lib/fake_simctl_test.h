// A fake xcrun (named by KESTRINE_XCRUN) and a fake plutil (first on
// PATH) for the iOS Simulator tests: each logs its arguments as one line
// and answers from fixture files a test writes; a missing fixture makes
// the command fail.
#pragma once

#include <string>
#include <vector>

#include "base/env.h"
#include "integrations/lib/logging_tools_test.h"
#include "integrations/lib/simctl.h"

namespace kst::integrations::lib {

class FakeSimctl : public LoggingTools {
 public:
  static constexpr const char* kIphone15Pro =
      "com.apple.CoreSimulator.SimDeviceType.iPhone-15-Pro";

  FakeSimctl() {
    Tool("xcrun", R"(case "$*" in
  "simctl list devices booted -j") cat )" +
                      tmp_.Sub("booted.json") + R"( ;;
  "simctl list devicetypes -j") cat )" +
                      tmp_.Sub("types.json") + R"( ;;
  "simctl spawn "*" launchctl list") cat )" +
                      tmp_.Sub("launchctl.txt") + R"( ;;
  *) exit 1 ;;
esac)");
    Tool("plutil", "cat " + tmp_.Sub("profile.json"));
    const EnvChange env[] = {{"KESTRINE_XCRUN", tmp_.Sub("bin/xcrun")},
                             {"PATH", tmp_.Sub("bin") + ":/usr/bin:/bin"}};
    OverrideEnv(env);
    ForgetScreenPointsForTest();
  }
  ~FakeSimctl() {
    ClearEnvOverrides();
    ForgetScreenPointsForTest();
  }

  void Write(const std::string& name, const std::string& text) {
    tmp_.Write(name, text);
  }
  // The iPhone 15 Pro's device type with a profile of 1179 x 2556 pixels
  // at scale 3 (393 x 852 points).
  void IphoneProfile() {
    const std::string bundle = tmp_.Sub("iPhone 15 Pro.simdevicetype");
    tmp_.Write("iPhone 15 Pro.simdevicetype/Contents/Resources/profile.plist",
               "<plist/>");
    Write("types.json", R"({"devicetypes":[{"identifier":")" +
                            std::string(kIphone15Pro) + R"(","bundlePath":")" +
                            bundle + R"("}]})");
    Write(
        "profile.json",
        R"({"mainScreenWidth":1179,"mainScreenHeight":2556,"mainScreenScale":3})");
  }
};

}  // namespace kst::integrations::lib
