/*
 * Starts bash as the leader of a new process group, so that one signal to the negated pid later
 * ends the script and whatever it started in that group.
 */
#include "testing/process_group.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>

extern char** environ;

namespace kst::testing {

ProcessGroup::ProcessGroup(const std::string& script, const std::string& dir) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Blocked and ignored signals are inherited across exec, so both are reset for the script.
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &all);
  // Group 0 makes the child's own pid the group id, which Kill counts on.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK |
                                      POSIX_SPAWN_SETSIGDEF |
                                      POSIX_SPAWN_SETPGROUP);
  const char* argv[] = {"bash", "-c", script.c_str(), nullptr};
  const int err = posix_spawnp(&pid_, "bash", &actions, &attr,
                               const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (err != 0) {
    std::fprintf(stderr, "cannot start bash: error %d\n", err);
    std::abort();
  }
}

ProcessGroup::~ProcessGroup() { Kill(); }

void ProcessGroup::Kill() {
  // Without this check, a pid_ of 0 would make kill signal the caller's own group.
  if (pid_ <= 0) return;
  kill(-pid_, SIGKILL);
  // Reaped only after the signal: until then the leader's pid cannot be reused.
  waitpid(pid_, nullptr, 0);
  pid_ = 0;
}

}  // namespace kst::testing
