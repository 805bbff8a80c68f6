// The number of descriptors this process may hold open.
#pragma once

#include "base/error.h"

namespace kst {

// Raises this process's soft limit on open descriptors to its hard limit,
// as servers do: each connection costs one and the soft limit a login
// gives (often 1024, 256 on macOS) is the process's to raise. On macOS,
// where the hard limit may be unlimited, to the most one process may hold
// (OPEN_MAX). Children inherit the raised limit. Fails with
// "raise the descriptor limit: <reason>", the limit left as it was.
Status RaiseDescriptorLimit();

}  // namespace kst
