// The per-device cache of view trees and display orientation that hovering
// reads many times a second: the last tree and the last probed orientation
// of each device serial, refreshed in the background, at most one refresh
// and one probe per serial at a time (later callers join the running one).
// Entries live as long as the process. Thread-safe; the device-tree lock
// is never held while adb runs.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "bridge/decode.h"
#include "integrations/lib/coords.h"
#include "integrations/lib/geometry.h"
#include "integrations/lib/ui_node.h"

namespace kst::integrations::lib {

// One view-tree snapshot.
struct Tree {
  // When the dump was read; zero marks a tree every reader takes for
  // stale. Never written out.
  std::chrono::steady_clock::time_point at;
  std::vector<UINode> nodes;  // document order
  std::optional<Size> size;   // as `wm size` reports it
  int rotation = 0;           // quarter turns, read from the dump
  std::optional<int> turn;    // the emulator's turn in degrees

  static auto Fields() {
    return std::tuple{bridge::Field("nodes", &Tree::nodes),
                      bridge::Field("size", &Tree::size),
                      bridge::Field("rotation", &Tree::rotation),
                      bridge::Field("turn", &Tree::turn)};
  }
};

// The tree of `serial`, fresh enough for a hover: a stored one younger
// than 300 ms while the device's view-tree server runs (2.5 s otherwise)
// comes back at once; an older one starts a refresh, waited for only while
// the server runs. Without a stored tree (or its size) it waits for a
// refresh. None when no dump ever succeeded for the serial.
std::optional<Tree> CachedTree(const std::string& adb,
                               const std::string& serial);

// The device's orientation: the emulator's turn (degrees) and the
// display's rotation (quarter turns), each none when unknown. A probe
// younger than 400 ms answers unless `fresh`; otherwise the last values
// come back at once with a probe started, except when `fresh` or never
// probed, which wait for the probe (up to 0.8 s).
View Orientation(const std::string& adb, const std::string& serial, bool fresh);

// What LiveTree hands out.
struct LiveView {
  std::optional<Tree> tree;
  std::optional<int> turn;
  int rotation = 0;
};

// The tree in the display's current orientation: a tree dumped in another
// rotation is marked stale and refreshed, and, with `wait`, the new one is
// returned when it matches; otherwise no tree.
LiveView LiveTree(const std::string& adb, const std::string& serial, bool wait);

}  // namespace kst::integrations::lib
