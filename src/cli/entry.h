// The program's entry: how a run of kst starts and how it ends.
#pragma once

#include <cstdio>

#include "base/error.h"

namespace kst::cli {

// Ends a command: success is status 0 with nothing printed. An error is
// status 1 and prints, with a line feed, on `err`: nothing for
// clierr::Failed, the message alone for a clierr::Plain error (the
// command's own advice, which may span lines), and "kst: " followed by the
// message on one line for any other (its line breaks shown as "\n").
int Finish(const Status& result, std::FILE* err);

// Registers every package's modules in the export registry. Before any
// thread starts.
void RegisterModules();

// `kst __bridge`: registers the modules, then serves the export registry
// and the integrations on standard input and output until the input ends
// (status 0). A line that is not a request, or a failure to read or write,
// ends it with status 1 and the error's message alone on `err`.
int Bridge(std::FILE* err);

// The whole program: sets the process up (SIGPIPE ignored), runs the
// bridge server or the command named by the arguments, and returns the
// exit status.
int Main(int argc, char** argv);

}  // namespace kst::cli
