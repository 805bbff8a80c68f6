// Per-app hints for the desktop picker: which apps' pages the browser
// extension handles, which apps get their accessibility switched on at
// first sight, which apps are hovered through the hub, and over which the
// accessibility highlight is refined by the hub. The hub has its own,
// larger set of surfaces; this table is the app's side only.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "mac/app/picking/ax.h"
#include "mac/platform/geometry.h"

namespace kst::mac {

// The iOS Simulator's bundle identifier.
inline constexpr std::string_view kSimulatorBundleId =
    "com.apple.iphonesimulator";

class Integrations {
 public:
  // One row of the table. Absent functions are empty.
  struct Entry {
    std::string id;
    // Whether the row applies to the app with this bundle identifier ("" for
    // a process without one).
    std::function<bool(std::string_view bundle_id)> detect = {};
    // Work done once on first sight of a process; true when it changed
    // something.
    std::function<bool(pid_t)> prepare = {};
    // Whether the row takes the element under the pointer away from the
    // desktop highlight.
    std::function<bool(const AXEl&, platform::Point)> claims = {};
    // Whether hovering over the process goes deeper than accessibility.
    std::function<bool(pid_t)> deep_hover = {};
    // Whether the hub refines the accessibility highlight over the app.
    bool refine_hover = false;
  };

  // The table, in order: chromium-extension, electron, ios-simulator,
  // android. Built once; any thread.
  static const std::vector<Entry>& All();

  // Runs the `prepare` of every row that applies, all of them; whether any
  // changed something. Called by AX::ElementAt once per process.
  static bool Prepare(pid_t pid);
  // Whether a row that applies to the element's process claims it.
  static bool Claimed(const AXEl& element, platform::Point point);
  static bool DeepHover(pid_t pid);
  static bool RefineHover(pid_t pid);
};

}  // namespace kst::mac
