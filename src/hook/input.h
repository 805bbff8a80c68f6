// What an agent hands its hook: one JSON object on standard input.
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"
#include "js/value.h"

namespace kst::hook {

// Whether standard input is a character device (a terminal, or /dev/null).
bool StdinIsTTY();

// Standard input read to its end. Blocks until the input ends.
Result<std::string> ReadStdin();

// Standard input read to its end and parsed: a new empty object when it is
// empty, else the parsed value (which may be of any kind). Fails when it
// cannot be read or does not parse. Blocks until the input ends.
Result<js::Value> StdinObject();

// Arms a watchdog that ends the process with status 0 once `limit` has
// passed, whatever the process is doing then. Output already written stays
// written; nothing more is printed. It is the process's interval timer and
// SIGALRM: nothing else in the process may use them.
void ExitAfter(std::chrono::milliseconds limit);

}  // namespace kst::hook
