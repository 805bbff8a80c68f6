// hub.lock: one hub per home directory.
//
// The file names the owning hub's process id (decimal, no line feed), and
// the owner holds an exclusive kernel lock (flock) on it for its whole
// life. The kernel lock is what decides: creating the file, judging an old
// one stale and writing the id are then never a race between hubs started
// at the same moment, and a hub that dies loses its lock with it.
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"
#include "task/after.h"

namespace kst::hub {

enum class LockOutcome {
  kTaken,   // this process owns the lock now
  kHeld,    // another hub owns it
  kFailed,  // the file could not be created or locked
};

struct Lock {
  LockOutcome outcome = LockOutcome::kFailed;
  int fd = -1;  // kTaken: the locked file, to keep open for the hub's life
  Error error;  // kFailed: why
};

// Takes the lock at `path` for process `pid`: creates the file (mode 0600)
// or opens the one there, locks it, and writes the id. Held when another
// process holds the kernel lock, or when the file names another live
// process that runs the hub (a hub that keeps no kernel lock). A file
// naming no live hub (a dead process, this one, none at all) is taken
// over. Blocks only as long as the file system and `ps` do.
Lock TakeLock(const std::string& path, long long pid);

// How often a lock held by an ending process is tried again.
inline constexpr std::chrono::milliseconds kLockRetry{10};

// TakeLock; and while the lock is held by a process that is ending (a hub
// killed whose threads still hold the lock for some milliseconds), tries
// again after each kLockRetry on `after`'s timers, until the pauses come
// to `limit`. Held when the holder runs on or the pauses are spent.
// Blocks the calling thread for the pauses and the tries.
Lock TakeLockWaiting(const std::string& path, long long pid,
                     std::chrono::milliseconds limit, const task::After& after);

// Removes the file at `path` when it holds exactly `pid`'s id.
void ReleaseLock(const std::string& path, long long pid);

// Whether process `pid` runs the hub: its command line, as ps shows it,
// holds " hub" ending at a word boundary. False when ps fails.
bool IsHub(long long pid);

}  // namespace kst::hub
