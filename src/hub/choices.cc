#include "hub/choices.h"

namespace kst::hub {

// No choice is ever asked in this build: nothing is pending.
void EndChoicesOf(Hub&, const ConnRef&) {}

}  // namespace kst::hub
