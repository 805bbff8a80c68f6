// The system clipboard through a pair of command-line tools, one that
// reads the text to copy from its standard input and one that writes the
// clipboard's text to its standard output.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "clipboard/backend.h"

namespace kst::clipboard {

struct Tools {
  std::vector<std::string> copy;   // argv; REQUIRES: not empty
  std::vector<std::string> paste;  // argv; REQUIRES: not empty
};

// Each run has a process group of its own, so a tool killed at its time
// limit takes its children along. The copy tool's standard output and
// error are not read (clipboard owners on X11 and Wayland leave a child
// behind that holds them open); its error text goes where this process's
// does. A tool that cannot be started fails with "<tool>: not found in
// PATH" or the reason it could not start.
std::unique_ptr<Backend> ToolBackend(Tools tools);

}  // namespace kst::clipboard
