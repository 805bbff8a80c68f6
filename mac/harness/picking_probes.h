// The questions a test harness may put to the running app about picking
// (see mac/platform/probes.h), each printed as an effect of its type:
//
//   {"type": "browsers", "count"}   the hub's number of connected browsers,
//                                   as the hub link would set it
//   {"type": "hit", "x", "y", "own"?}
//       the element under the point: {"short", "pid", "hover" (role, name,
//       frame, short; null when it has none), "claimed", "deepHover",
//       "refineHover", "simulatorScreen"}; {"short": null} when nothing
//       is there
//   {"type": "area", "x", "y"}      {"inExtensionArea"}
//   {"type": "pickdata", "x", "y"}  {"data"}: the app-pick data of the
//                                   element under the point, or null
//   {"type": "capture", "x", "y", "w", "h"}
//                                   {"png"}: the pick screenshot, or null
//   {"type": "backdrop", "x", "y", "w", "h"}
//                                   {"backdrop"}: "light", "dark", "busy"
//                                   or null
//   {"type": "ask"}, {"type": "warmUp"}, {"type": "demoShot", "name"}
//                                   start those captures; {}
//
// Hit-tests run on the accessibility queue, as the picker's do.
#pragma once

namespace kst::mac {

// Registers the probes. Main thread, once.
void AddPickingProbes();

}  // namespace kst::mac
