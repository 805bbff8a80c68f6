// Background processes for tests (fake agents, fake hubs), cleaned up
// whatever the test does.
#pragma once

#include <sys/types.h>

#include <string>

namespace kst::testing {

// Runs `script` with bash -c in a process group of its own, in `dir` (the
// current directory when empty), standard input on /dev/null. The script
// may start a chain of processes (for instance
// `exec -a /some/dir/claude sleep 60`); destroying the object kills the
// whole group and reaps its leader. Stops the process when bash cannot be
// started.
class ProcessGroup {
 public:
  explicit ProcessGroup(const std::string& script, const std::string& dir = "");
  ~ProcessGroup();
  ProcessGroup(const ProcessGroup&) = delete;
  ProcessGroup& operator=(const ProcessGroup&) = delete;

  // The leader's pid (bash, or what it exec'd into).
  pid_t pid() const { return pid_; }

  // Kills the group and reaps the leader now; later calls do nothing.
  void Kill();

 private:
  pid_t pid_ = 0;
};

}  // namespace kst::testing
