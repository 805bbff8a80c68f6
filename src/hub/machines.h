// The hub's side of ssh machine links: the machine list and its keepers.
#pragma once

#include "hub/hub.h"
#include "hub/machine.h"
#include "js/value.h"

namespace kst::hub {

// Loads the machines of machines.json and starts a link keeper for each.
// Runs once as a task at start-up, after the relay has started.
void StartMachines(Hub& hub) REQUIRES(hub.mu());

// {host, state, ...} as the status reply shows a machine.
js::Object PublicMachine(const Machine& m);

}  // namespace kst::hub
