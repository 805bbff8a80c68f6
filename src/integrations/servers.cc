#include "integrations/servers.h"

namespace kst::integrations {

// No UI server is ever started yet, so there is none to stop.
void StopServers() {}

}  // namespace kst::integrations
