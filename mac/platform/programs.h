// The system's programs that the app starts by path: the listing of every
// process's command line, and children it neither waits for nor reads
// (closing the system's permission alert, reopening itself after a quit).
#pragma once

#include <string>
#include <vector>

namespace kst::mac::platform {

// Starts the program at `path` with `args`, in a session of its own with
// its standard streams on the null device, and does not wait for it (it is
// reaped in the background). A program that cannot be started is ignored.
// Any thread.
void Spawn(const std::string& path, const std::vector<std::string>& args);

// Every process's whole command line, one a line, without a header, as
// `/bin/ps -axo args=` prints them; empty when the listing cannot be had
// or is not UTF-8. Blocks: any thread but the main one.
std::string ProcessListing();

}  // namespace kst::mac::platform
