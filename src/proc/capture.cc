/*
 * Spawns a child with its output on a pipe, drains the pipe to its end, then reaps the child. One
 * deadline, fixed before the spawn, covers both phases, and the killed flag carries a timeout from
 * either one into the result.
 */
#include "proc/capture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

extern char** environ;

namespace kst::proc {
namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left until `deadline`, -1 for none, at least 0.
int RemainingMs(std::optional<Clock::time_point> deadline) {
  // poll takes -1 as no timeout. Fractions are cut off, so 0.9 ms left becomes 0.
  if (!deadline) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      *deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

bool Expired(std::optional<Clock::time_point> deadline) {
  return deadline && Clock::now() >= *deadline;
}

}  // namespace

Captured Capture(const std::string& dir, const std::vector<std::string>& argv,
                 std::optional<std::chrono::milliseconds> limit) {
  Captured result;
  if (argv.empty()) return result;
  std::optional<Clock::time_point> deadline;
  if (limit) deadline = Clock::now() + *limit;

  int fds[2];
  // Close-on-exec keeps the pipe's original descriptors out of the child; the copy made on
  // descriptor 1 stays open there.
  if (pipe2(fds, O_CLOEXEC) != 0) return result;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  // Blocked and ignored signals would otherwise pass through exec to the child.
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = 0;
  const int spawned =
      posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // While the parent held this write end, read would never report end of file.
  close(fds[1]);
  if (spawned != 0) {
    close(fds[0]);
    return result;
  }

  bool killed = false;
  char buf[65536];
  for (;;) {
    pollfd p{fds[0], POLLIN, 0};
    const int ready = poll(&p, 1, RemainingMs(deadline));
    if (ready < 0 && errno == EINTR) continue;
    // Output read before the timeout stays in result.out.
    if (ready == 0) {  // the time is up
      kill(pid, SIGKILL);
      killed = true;
      break;
    }
    if (ready < 0) break;
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the last write end is closed, including copies held by the child's own children.
    if (n <= 0) break;
    result.out.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);

  // The child may close its output before it exits: wait for it within
  // what is left of the limit, then kill it.
  int status = 0;
  for (;;) {
    // Without a deadline, or after SIGKILL, waitpid can block; otherwise it returns at once so the
    // deadline is checked between 2 ms sleeps.
    const pid_t r =
        waitpid(pid, &status, killed || !deadline ? 0 : WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) return result;
    if (r == 0) {
      if (Expired(deadline)) {
        kill(pid, SIGKILL);
        killed = true;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }
  }
  result.ok = !killed && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return result;
}

}  // namespace kst::proc
