// The hub's side of ssh machine links: the machine list and its keepers.
#pragma once

#include "hub/hub.h"
#include "hub/machine.h"
#include "js/value.h"

namespace kst::hub {

// Loads the machines of machines.json and starts a link keeper for each.
// Runs once as a task at start-up, after the relay has started.
void StartMachines(Hub& hub) REQUIRES(hub.mu());

// The peer connection `c` has just said hello: the machine whose link it
// is counts as linked, and the desktops are told. A relay link changes
// nothing.
void MachineLinked(Hub& hub, const ConnRef& c) REQUIRES(hub.mu());

// Sends the desktops the machine list as a push "machines"; nothing when
// no desktop is connected.
void MachinesChanged(Hub& hub) REQUIRES(hub.mu());

// Takes `m` off the machine list and ends its link.
void ForgetMachine(Hub& hub, const std::shared_ptr<Machine>& m)
    REQUIRES(hub.mu());

// {host, state, ...} as the status reply shows a machine.
js::Object PublicMachine(const Machine& m);

}  // namespace kst::hub
