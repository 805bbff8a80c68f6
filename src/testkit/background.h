// Background processes for tests (fake agents, process chains).
#pragma once

#include <string>

#include "base/subprocess.h"

namespace kst::testkit {

// Runs `script` with bash -c in a process group of its own, in `dir` (the
// test's own directory when empty), standard input empty. The script may
// start a chain of processes (`exec -a /some/dir/claude sleep 60`); the
// returned Subprocess kills the whole group when it is destroyed before
// being reaped. Stops the test program when bash cannot be started.
Subprocess StartBash(const std::string& script, const std::string& dir = "");

}  // namespace kst::testkit
