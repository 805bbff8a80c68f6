// A plain file standing in for the clipboard in both directions.
#pragma once

#include <memory>
#include <string>

#include "clipboard/backend.h"

namespace kst::clipboard {

// Writes replace the file whole, readable by the user alone (mode 0600);
// reads give its content, failing when it cannot be read (a missing file
// included).
std::unique_ptr<Backend> FileBackend(std::string path);

}  // namespace kst::clipboard
