// Questions a test harness can put to the running app by name. The
// headless platform's driver hands world events of a probe's type to it
// and prints the answer as an effect of that type; a platform without a
// harness never calls them.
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

}  // namespace kst::mac::platform
