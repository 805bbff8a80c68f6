// Facts about one process or directory, read without ever failing loudly:
// a failure gives an empty text or false.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "proc/run.h"

namespace kst::proc {

// Whether process `pid` exists (one of another user counts). Pids below 1
// never do.
bool IsAlive(long long pid);

// Whether process `pid` exists but this process may not signal it: it
// belongs to another user. False for pids below 1.
bool IsAnotherUsers(long long pid);

// Whether process `pid` is on its way out: it has exited or been killed
// and its end is not complete yet (a zombie not yet collected, one still
// exiting, one with SIGKILL pending), so what it holds (descriptors,
// locks) is about to be let go. False for a process that runs on, one
// that has gone, and when this cannot be told. Blocks up to kRunLimit
// where the process table is read through ps.
bool IsEnding(long long pid);

// The working directory of process `pid`, or an empty text. Linux's
// kernel tells it for this user's processes; lsof is asked elsewhere
// (another user's process, macOS), which blocks up to `limit`.
std::string ProcessCwd(long long pid,
                       std::chrono::milliseconds limit = kRunLimit);

// The current branch of the git work tree at `dir` as git names it, or an
// empty text (no directory given, not a work tree, git failing or slower
// than kRunLimit).
std::string GitBranch(std::string_view dir);

// The command as process `pid` was started: its argv[0] where the system
// keeps it (a path when it was started through one), else its command
// name; empty when the process has gone. Blocks up to `limit`.
std::string CommandPath(long long pid,
                        std::chrono::milliseconds limit = kRunLimit);

}  // namespace kst::proc
