#include "hub/machines.h"

namespace kst::hub {

// ssh links are not made by this build: machines.json is left for the
// build that links them, and the list stays empty (so it never keeps the
// hub from its idle exit).
void StartMachines(Hub&) {}

js::Object PublicMachine(const Machine& m) {
  return js::NewObject("host", m.host, "state", m.state);
}

}  // namespace kst::hub
