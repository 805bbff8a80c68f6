// The hub's side of ssh machine links: the list in machines.json, one link
// loop per machine that runs ssh with the remote line and keeps the link
// up, the machines' public views, the push that keeps desktops up to date,
// and machine detection.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "hub/hub.h"
#include "hub/machines/machine.h"
#include "js/value.h"
#include "task/co.h"

namespace kst::hub {

// Reads machines.json (skipping entries that are not strings, not valid
// hosts or repeated), adds a record for each new host and starts their
// loops. Runs once as a task at start-up, after the relay has started.
void StartMachines(Hub& hub) REQUIRES(hub.mu(), hub_state);

// Starts a link loop for every machine that has none.
void SyncMachines(Hub& hub) REQUIRES(hub.mu(), hub_state);

// Lists a new machine for `host` (a valid host not listed yet) once
// machines.json holding it is written, and returns it; the write waits
// with the hub lock given up and holds no thread. When the file cannot be
// written, nothing changes and the write's error is the result. Changes
// of the list are made and written one at a time, in turn.
task::Co<Result<std::shared_ptr<Machine>>> AddMachine(Hub& hub,
                                                      std::string host)
    REQUIRES(hub.mu(), hub_state);

// The peer connection `c` has just said hello: the machine whose current
// link it is counts as connected, and the desktops are told. A relay link
// changes nothing.
void MachineLinked(Hub& hub, const ConnRef& c) REQUIRES(hub.mu(), hub_state);

// Sends every desktop {machines, found, type:"machines"}; builds nothing
// when no desktop is connected.
void MachinesChanged(Hub& hub) REQUIRES(hub.mu(), hub_state);

// {host, state, sessions?, url?, kind?, message?, command?}.
js::Object PublicMachine(Hub& hub, const Machine& m)
    REQUIRES(hub.mu(), hub_state);

// {machines, found}: every machine's public view, and the candidates of
// the last detection that no listed machine names (null before the first
// detection ended).
js::Object MachinesInfo(Hub& hub) REQUIRES(hub.mu(), hub_state);

// Starts a detection in the background unless one runs or the last ended
// less than 15 s ago; its end updates the candidates and tells the
// desktops. Never waits for it.
void RefreshFound(Hub& hub) REQUIRES(hub.mu(), hub_state);

// The machine listed under exactly `host`, or null.
std::shared_ptr<Machine> FindMachine(Hub& hub, const std::string& host)
    REQUIRES(hub.mu(), hub_state);

// Takes the machine listed under `host` off the list for good, in turn
// with the other changes of the list: machines.json is rewritten without
// it (the write waits with the hub lock given up, holding no thread), then
// its loop ends and its ssh is killed. Returns the machine taken off, or
// null when none is listed. When the file cannot be written, nothing
// changes and the write's error is the result.
task::Co<Result<std::shared_ptr<Machine>>> RemoveMachine(Hub& hub,
                                                         std::string host)
    REQUIRES(hub.mu(), hub_state);

// The hub is ending: every loop leaves and every ssh process is killed.
void StopMachines(Hub& hub) REQUIRES(hub.mu(), hub_state);

}  // namespace kst::hub
