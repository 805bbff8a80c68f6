// Android devices through adb: finding adb, running it under time-outs,
// choosing the device behind an emulator window, reading the display size
// and the resumed activity, and reading a device's view tree as a flat
// list of nodes. Coordinates are device pixels of the logical display as
// a dump reports them. Nothing here keeps state; every function may be
// called from several threads at once.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "bridge/decode.h"
#include "integrations/lib/geometry.h"
#include "integrations/lib/ui_node.h"

namespace kst::integrations::lib {

// One line of `adb devices`.
struct Device {
  std::string serial;
  std::string state;

  static auto Fields() {
    return std::tuple{bridge::Field("serial", &Device::serial),
                      bridge::Field("state", &Device::state)};
  }
};

// The device chosen for an emulator window, or why there is none
// ("no-device").
struct DeviceChoice {
  std::string serial;
  std::optional<std::string> avd;  // the emulator's AVD name when known
  std::string reason;

  static auto Fields() {
    return std::tuple{
        bridge::Field("serial", &DeviceChoice::serial, bridge::Omit::kEmpty),
        bridge::Field("avd", &DeviceChoice::avd),
        bridge::Field("reason", &DeviceChoice::reason, bridge::Omit::kEmpty)};
  }
};

// The adb program: KESTRINE_ADB when set and not empty (unchecked), else
// the first regular file named adb in a PATH folder or in platform-tools
// of ANDROID_HOME, ANDROID_SDK_ROOT or ~/Library/Android/sdk; empty when
// there is none. Looks afresh on every call.
std::string ADBPath();

// Runs `adb` [-s serial] `args` (no shell on this side) and returns its
// standard output; none when it cannot start, exits with a non-zero
// status or outlives `timeout` (it is then killed). Blocks up to the
// time-out.
std::optional<std::string> ADB(const std::string& adb, std::string_view serial,
                               const std::vector<std::string>& args,
                               std::chrono::milliseconds timeout);

// The devices of `adb devices` output, header skipped.
std::vector<Device> ParseDevices(std::string_view text);

// The online device behind the emulator whose command line is `args`:
// emulators before other devices, the one whose AVD name matches the
// command line's -avd when several run, else the first. Blocks on adb
// (0.8 s, then 0.5 s per emulator asked for its name).
DeviceChoice PickDevice(const std::string& adb, std::string_view args);

// The display size `wm size` reports (an override before the physical
// size); none when it reports neither.
std::optional<Size> ParseWmSize(std::string_view text);

// The resumed activity in `dumpsys activity activities` output
// (com.example/.MainActivity), none when absent.
std::optional<std::string> ParseResumed(std::string_view text);

// A view-tree dump by the device's own uiautomator: printed straight out
// when it can be, else through a file on the device. None when both fail.
// Blocks up to twice `timeout` and 0.8 s more.
std::optional<std::string> DumpUI(const std::string& adb,
                                  std::string_view serial,
                                  std::chrono::milliseconds timeout);

// An attribute value of a dump with its entities decoded: first the named
// ones (&amp; &lt; &gt; &quot; &apos; &#10; and &#13;, which is dropped),
// then every decimal one as one UTF-16 unit (its number modulo 65536; a
// lone surrogate becomes U+FFFD).
std::string Unescape(std::string_view value);

// The nodes of a dump in document order, each with its depth. Reads only
// <node> tags; anything malformed leaves a field empty and never stops it.
std::vector<UINode> ParseUIXML(std::string_view xml);

// The smallest node with bounds and a positive area holding pixel (x, y)
// (right and bottom edges outside); on equal areas the deeper, then the
// earlier. None when no node holds it.
std::optional<UINode> NodeAt(const std::vector<UINode>& nodes, double x,
                             double y);

// `node` with `contains` holding the first four distinct labels (text, or
// description) of the nodes lying inside its bounds, when it has bounds
// and no text or description of its own and such labels exist; else
// `node` as it is.
std::optional<UINode> WithContents(const std::optional<UINode>& node,
                                   const std::vector<UINode>& nodes);

// The node as one line for an agent: class, id, text, desc, contains,
// bounds and package, those present, two blanks apart.
std::string NodeLine(const UINode& node);

}  // namespace kst::integrations::lib
