#include "hub/machines.h"

#include <vector>

namespace kst::hub {

// ssh links are not made by this build: machines.json is left for the
// build that links them, and the list stays empty (so it never keeps the
// hub from its idle exit).
void StartMachines(Hub&) {}

// No connection of this build is an ssh link, so none makes a machine
// linked, and with no machine listed there is no list to send.
void MachineLinked(Hub&, const ConnRef&) {}
void MachinesChanged(Hub&) {}

void ForgetMachine(Hub& hub, const std::shared_ptr<Machine>& m) {
  std::erase(hub.machines.list, m);
}

js::Object PublicMachine(const Machine& m) {
  return js::NewObject("host", m.host, "state", m.state);
}

}  // namespace kst::hub
