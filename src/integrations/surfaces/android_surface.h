// The Android surface: an Android emulator window among desktop picks. It
// chooses the device behind the emulator process, maps the screen point
// into device pixels through the cached view tree and the device's
// orientation, and describes the view there; while the user hovers it
// answers from cached data, never waiting on the slow probes.
#pragma once

#include <optional>
#include <string>

#include "integrations/app.h"
#include "integrations/lib/coords.h"
#include "integrations/lib/ui_node.h"
#include "integrations/lib/view_tree.h"
#include "integrations/surfaces/surface.h"

namespace kst::integrations {

// "android": second in the list of surfaces.
Surface AndroidSurface();

// An emulator process: qemu-system or emulator in its name and
// executable, or -avd on its command line.
bool IsEmulator(const App& app);

// The density factor (dots per inch / 160) `wm density` reports, an
// override before the physical density; none when it reports neither.
std::optional<double> ParseDensity(std::string_view text);

// The device of the picked emulator; the choice is reused for 10 s.
struct DeviceFor {
  std::string serial;  // empty: none chosen
  std::optional<std::string> avd;
  std::string reason;
};
DeviceFor DeviceOf(const std::string& adb, const App& app);

// The device's density factor, cached once read. Blocks up to 1.5 s.
std::optional<double> Density(const std::string& adb,
                              const std::string& serial);

// The status bar's height in device pixels (0 when there is none), cached
// once `dumpsys window` answered. Blocks up to 2 s.
double StatusBar(const std::string& adb, const std::string& serial);

// The tree and, when the point could be placed surely, its mapping.
struct Placed {
  std::optional<lib::Tree> tree;
  std::optional<lib::Mapping> mapping;
};
Placed Place(const std::string& adb, const std::string& serial, const App& app,
             const std::optional<lib::Point>& point, bool wait);

// The node at the mapping's pixel, with what it holds when unlabelled.
std::optional<lib::UINode> NodeAtMapping(const lib::Tree& tree,
                                         const lib::Mapping& mapping);

// A short name of the node: text, description, first contained label or
// resource id without its "pkg:id/" prefix; none when all are empty.
std::optional<std::string> ShortName(const lib::UINode& node);

// Forgets the device choices, densities and insets (tests).
void ResetAndroidCaches();

}  // namespace kst::integrations
