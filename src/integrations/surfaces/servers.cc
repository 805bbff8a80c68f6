#include "integrations/surfaces/servers.h"

#include "integrations/lib/ui_server.h"

namespace kst::integrations {

void StopServers() { lib::StopServers(); }

}  // namespace kst::integrations
