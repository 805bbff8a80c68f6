// What Xcode's simctl tells about the iOS Simulator: the booted devices,
// the apps running on one, and a device type's screen. The tool is xcrun,
// or the program KESTRINE_XCRUN names; every command runs under its own
// time-out and an answer that cannot be had is an empty one, never an
// error.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "bridge/decode.h"
#include "integrations/lib/geometry.h"
#include "js/value.h"

namespace kst::integrations::lib {

// One booted simulated device.
struct SimDevice {
  std::string udid;
  std::string name;
  std::string runtime;              // shown to people: "iOS 17.2"
  std::optional<std::string> type;  // the device type identifier, or null

  static auto Fields() {
    return std::tuple{bridge::Field("udid", &SimDevice::udid),
                      bridge::Field("name", &SimDevice::name),
                      bridge::Field("runtime", &SimDevice::runtime),
                      bridge::Field("type", &SimDevice::type)};
  }
};

// A tool's JSON output as a bridge argument: a JSON string gives its
// contents, any other value its own JSON text, so callers may pass the
// output or the value already parsed.
struct JSONText {
  std::string text;

  js::Value ToValue() const { return js::Value(text); }
  static std::string FromValue(const js::Value& v, JSONText& out);
};

// The simctl program: KESTRINE_XCRUN when set and not empty, else xcrun.
std::string Xcrun();

// The booted devices of `xcrun simctl list devices booted -j` output, in
// the output's runtime order; empty for output that does not read.
std::vector<SimDevice> ParseBooted(std::string_view text);

// The booted devices; none when simctl fails or outlives 1.5 s.
std::optional<std::vector<SimDevice>> BootedDevices();

// The bundle identifiers of the apps a `launchctl list` lists, Apple's
// own left out, each once in first-seen order.
std::vector<std::string> ParseRunningApps(std::string_view text);

// The apps running on device `udid` (1 s; none known when it fails).
std::vector<std::string> RunningApps(std::string_view udid);

// The device whose name begins the window title, the longest such name
// winning; with none, the only device when exactly one is given.
std::optional<SimDevice> DeviceForWindow(const std::vector<SimDevice>& devices,
                                         std::string_view title);

// A screen profile (as JSON) read as points; none when it lacks a width,
// height or scale.
std::optional<ScreenSize> ParseProfile(std::string_view text);

// The main screen of device type `type_id`, through simctl's device type
// list and the type's profile.plist (converted by plutil). None for an
// empty identifier, and when anything on the way fails. Answers, failures
// included, are kept for the life of the process. Blocks up to 2.5 s.
std::optional<ScreenSize> ScreenPoints(std::string_view type_id);

// Forgets the kept screen sizes, for tests that change the tools.
void ForgetScreenPointsForTest();

}  // namespace kst::integrations::lib
