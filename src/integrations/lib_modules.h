// The bridge modules of the integrations' tools for source lookup, debug
// endpoints and device coordinates: lib/sourcemap.js, lib/cdp.js,
// lib/react-source.js, lib/textsearch.js, lib/coords.js, and Android's
// lib/adb.js and lib/uiserver.js.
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

}  // namespace kst::integrations
