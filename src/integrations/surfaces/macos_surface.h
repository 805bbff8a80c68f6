// The plain macOS surface: the last of the surfaces, it takes every
// desktop pick no other surface detected and locates it as a point in a
// window of the picked app.
#pragma once

#include "integrations/surfaces/surface.h"

namespace kst::integrations {

// "macos": detects every app; locates every pick, with or without a
// point, as {surface "macos", the point as given, the app's window frame,
// front: the app's bundle id (none when empty)}; gives no lines of its
// own, so every line of its enrichments comes from an enricher or a hint.
Surface MacosSurface();

}  // namespace kst::integrations
