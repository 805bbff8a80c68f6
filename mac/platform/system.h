// This process and the user it runs for. Any thread.
#pragma once

#include <sys/types.h>

#include <string>

namespace kst::mac::platform {

// This process's id, as other processes and the window list see it.
pid_t ProcessId();

// The user's home directory (not the system's data directory under it).
std::string UserHome();

// The shell whose login environment the programs the app starts get
// (/bin/zsh on the Mac).
std::string LoginShell();

// Flushes standard output and error and ends the process with `status`
// at once: no destructors of static objects run while other threads may
// still use them.
[[noreturn]] void Exit(int status);

}  // namespace kst::mac::platform
