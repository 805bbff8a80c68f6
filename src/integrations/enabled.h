// The switch that turns every app integration off.
#pragma once

namespace kst::integrations {

// False when KESTRINE_INTEGRATIONS is "0".
bool Enabled();

}  // namespace kst::integrations
