// The hub's clock for its own time stamps.
#pragma once

namespace kst::hub {

// The present time in whole milliseconds since the Unix epoch (the rest
// cut off), as the hub's own time stamps hold it.
double Now();

}  // namespace kst::hub
