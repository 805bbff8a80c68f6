// Questions a test harness can put to the running app by name, and what
// the app tells such a harness of its own accord. The headless platform's
// driver hands world events of a probe's type to it and prints the answer
// as an effect of that type, and prints each report as an effect; a
// platform without a harness never calls the probes and drops reports.
#pragma once

#include <functional>
#include <string>

#include "js/value.h"

namespace kst::mac::platform {

// Answers `question` (the event, with its "type") with the members of the
// effect. Runs on the main queue.
using Probe = std::function<js::Object(const js::Object& question)>;

// Makes `probe` the one answering questions of `type`. Any thread.
void AddProbe(const std::string& type, Probe probe);

// Tells a watching harness that the app did something of `type` (a toast
// shown, a hub reply received), with `members` (their "effect" member
// left out). Any thread.
void Report(const std::string& type, const js::Object& members);

}  // namespace kst::mac::platform
