#include "hubclient/hub_gone.h"

#include <signal.h>

#include <cerrno>
#include <thread>

#include "paths/paths.h"

namespace kst::hubclient {
namespace {

// How often the socket is looked at again while the hub still answers.
constexpr std::chrono::milliseconds kLookEvery{20};

// Whether the hub socket no longer leads to the process `pid`.
bool SocketLeftBy(int pid) {
  // An ended process that nobody has reaped yet still takes signals, and
  // a pid may be taken again: the socket tells, unless none has it.
  if (kill(pid, 0) != 0 && errno == ESRCH) return true;
  Result<std::unique_ptr<UnixStream>> dialled =
      Dial(paths::Socket(), kLookEvery);
  if (!dialled) {
    // A full queue is a listener still there; anything else, none.
    const auto* sys = dialled.error().Find<SystemError>();
    return sys == nullptr || (sys->err != EAGAIN && sys->err != EWOULDBLOCK);
  }
  return (*dialled)->PeerPid() != pid;
}

}  // namespace

bool AwaitHubGone(const Client& client, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  if (client.Done().wait_until(deadline) != std::future_status::ready) {
    return false;
  }
  const int pid = client.PeerPid();
  if (pid <= 0) return true;
  for (;;) {
    if (SocketLeftBy(pid)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kLookEvery);
  }
}

}  // namespace kst::hubclient
