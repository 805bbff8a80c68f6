// The iOS Simulator's surface: which booted device a pick fell on, which
// apps run there, and where the pick lies in the device's own points, so
// that the framework readers get a device point and a way back to the
// screen. It asks simctl (lib/simctl.h) and the device type's profile.
#pragma once

#include <string>
#include <string_view>

#include "integrations/surfaces/surface.h"

namespace kst::integrations {

// "ios-simulator": detects the Simulator app; locates a pick on the device
// whose name the window title begins with (2.5 s); answers hovers from a
// list of booted devices kept 5 s, without asking for running apps.
Surface IosSimulatorSurface();

// Forgets the hover's list of booted devices, for tests.
void ForgetBootedDevicesForTest();

}  // namespace kst::integrations
