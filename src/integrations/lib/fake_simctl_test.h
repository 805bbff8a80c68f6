// A fake xcrun (named by KESTRINE_XCRUN) and a fake plutil (first on
// PATH) for the iOS Simulator tests: each logs its arguments as one line
// and answers from fixture files a test writes; a missing fixture makes
// the command fail.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/env.h"
#include "base/file.h"
#include "integrations/lib/simctl.h"
#include "testkit/testkit.h"

namespace kst::integrations::lib {

class FakeSimctl {
 public:
  static constexpr const char* kIphone15Pro =
      "com.apple.CoreSimulator.SimDeviceType.iPhone-15-Pro";

  FakeSimctl() {
    Tool("xcrun", R"(case "$*" in
  "simctl list devices booted -j") cat )" + tmp_.Sub("booted.json") + R"( ;;
  "simctl list devicetypes -j") cat )" + tmp_.Sub("types.json") + R"( ;;
  "simctl spawn "*" launchctl list") cat )" + tmp_.Sub("launchctl.txt") + R"( ;;
  *) exit 1 ;;
esac)");
    Tool("plutil", "cat " + tmp_.Sub("profile.json"));
    const EnvChange env[] = {
        {"KESTRINE_XCRUN", tmp_.Sub("bin/xcrun")},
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
                            std::string(kIphone15Pro) +
                            R"(","bundlePath":")" + bundle + R"("}]})");
    Write("profile.json",
          R"({"mainScreenWidth":1179,"mainScreenHeight":2556,"mainScreenScale":3})");
  }

  // The argument lines `tool` was called with so far.
  std::vector<std::string> Calls(const std::string& tool) const {
    std::vector<std::string> lines;
    auto text = ReadFile(tmp_.Sub(tool + ".log"));
    if (!text) return lines;
    size_t start = 0;
    for (size_t end; (end = text->find('\n', start)) != std::string::npos;
         start = end + 1) {
      lines.push_back(text->substr(start, end - start));
    }
    return lines;
  }

 private:
  void Tool(const std::string& name, const std::string& body) {
    const std::string path = tmp_.Write(
        "bin/" + name, "#!/bin/sh\necho \"$*\" >>" + tmp_.Sub(name + ".log") +
                           "\n" + body + "\n");
    chmod(path.c_str(), 0755);
  }

  testkit::TempDir tmp_;
};

}  // namespace kst::integrations::lib
