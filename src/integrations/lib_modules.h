// The bridge modules of the integrations' tools for source lookup and
// debug endpoints: lib/sourcemap.js, lib/cdp.js, lib/react-source.js and
// lib/textsearch.js.
#pragma once

#include "bridge/registry.h"

namespace kst::integrations {

bridge::Module CdpModule();
bridge::Module SourceMapModule();
bridge::Module ReactSourceModule();
bridge::Module TextSearchModule();

}  // namespace kst::integrations
