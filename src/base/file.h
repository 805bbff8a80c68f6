// Reading whole files. Descriptors are opened close-on-exec, so a child
// started meanwhile by another thread never inherits them.
#pragma once

#include <string>

#include "base/error.h"

namespace kst {

// The whole content of `path`. Fails with "<path>: <reason>". Blocks on
// the file system.
Result<std::string> ReadFile(const std::string& path);

}  // namespace kst
