// Finding the agent session that a kst run belongs to.
#pragma once

#include <string>
#include <unordered_map>

#include "js/value.h"

namespace kst::proc {

// One row of the process table.
struct Entry {
  long long ppid = 0;
  std::string args;  // the full command line as ps shows it
  std::string comm;  // the first word of args; empty when it has none
};

using ProcessTable = std::unordered_map<long long, Entry>;

// The rows of `ps -o pid=,ppid=,args=` output; lines of another shape are
// skipped.
ProcessTable ParseProcessTable(std::string_view ps_output);

// Every process of every user, from one ps run without a time limit; empty
// when ps cannot run. Blocks while ps runs.
ProcessTable ReadProcessTable();

// The nearest process from `start` up its ancestors (at most 32
// generations, never pid 1 or below) whose command line names a known
// agent; failing that, the nearest that is not a wrapper command; 0 when
// none fits.
long long AnchorIn(const ProcessTable& table, long long start);

// AnchorIn over the live process table from this process's parent.
long long Anchor();

// The pid of the agent session this process serves, as a number, or null.
// KESTRINE_SESSION_PID, when set and not empty, decides alone: its
// JavaScript number value, or null when that is NaN. Otherwise Anchor(),
// null for 0. Blocks while ps runs.
js::Value AnchorPid();

}  // namespace kst::proc
