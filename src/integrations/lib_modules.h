// The bridge modules of the integrations' tools for source lookup, debug
// endpoints and device coordinates: lib/sourcemap.js, lib/cdp.js,
// lib/react-source.js, lib/textsearch.js, lib/coords.js, Android's
// lib/adb.js and lib/uiserver.js, and the iOS Simulator's lib/simctl.js.
#pragma once

#include "bridge/registry.h"

namespace kst::integrations {

bridge::Module CdpModule();
bridge::Module SourceMapModule();
bridge::Module ReactSourceModule();
bridge::Module TextSearchModule();
bridge::Module CoordsModule();
bridge::Module AdbModule();
bridge::Module UiServerModule();
bridge::Module SimctlModule();

}  // namespace kst::integrations
