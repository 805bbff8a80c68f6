// The number of descriptors this process may hold open.
#pragma once

#include <sys/resource.h>

#include <optional>

#include "base/error.h"

namespace kst {

// Raises this process's soft limit on open descriptors to its hard limit,
// as servers do: each connection costs one and the soft limit a login
// gives (often 1024, 256 on macOS) is the process's to raise. On macOS,
// where the hard limit may be unlimited, to the most one process may hold
// (OPEN_MAX). The limit found is kept for the children this process starts
// (ChildDescriptorLimit). Fails with "raise the descriptor limit:
// <reason>", the limit left as it was.
Status RaiseDescriptorLimit();

// The limit a child of this process starts with: the soft limit this
// process had before RaiseDescriptorLimit raised it, as long as that raise
// is still in effect; none otherwise, and the child inherits ours. Programs
// are written for the limit a login gives: select() fails on a descriptor
// numbered 1024 or more, and some size their tables by the limit. Any
// thread.
std::optional<rlimit> ChildDescriptorLimit();

}  // namespace kst
