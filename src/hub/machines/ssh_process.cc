#include "hub/machines/ssh_process.h"

#include <sys/wait.h>

#include <cerrno>

namespace kst::hub {

Result<std::shared_ptr<SshProcess>> SshProcess::Start(
    const ProcessOptions& options) {
  Result<Subprocess> child = Subprocess::Start(options);
  if (!child) return std::unexpected(std::move(child.error()));
  return std::shared_ptr<SshProcess>(new SshProcess(std::move(*child)));
}

void SshProcess::Kill() {
  task::MutexLock l(&mu_);
  if (!reaped_) child_.Kill(SIGKILL);
}

int SshProcess::WaitExit() {
  // Wait without reaping, so that the id stays ours until the lock below
  // is held and no Kill can be on its way.
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) !=
             0 &&
         errno == EINTR) {
  }
  task::MutexLock l(&mu_);
  const int status = child_.Wait();
  reaped_ = true;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace kst::hub
