// File-system helpers the app's services share.
#pragma once

#include <sys/types.h>

#include <string>

namespace kst::mac {

// Makes `dir` and any missing parent, each new one with `mode` (less the
// file-creation mask). Existing folders are left as they are; failures are
// left to whoever then uses the folder.
void MakeDirs(const std::string& dir, mode_t mode);

}  // namespace kst::mac
