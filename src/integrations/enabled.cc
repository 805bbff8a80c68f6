#include "integrations/enabled.h"

#include "base/env.h"

namespace kst::integrations {

bool Enabled() { return GetEnv("KESTRINE_INTEGRATIONS") != "0"; }

}  // namespace kst::integrations
