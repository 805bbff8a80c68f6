#include "hub/hub.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "base/fatal.h"
#include "base/heap.h"
#include "base/subprocess.h"
#include "hub/account/account_ops.h"
#include "hub/machines/machines.h"
#include "paths/paths.h"

namespace kst::hub {
namespace {

HubOptions Complete(HubOptions options) {
  if (options.home.empty()) {
    Fatal("kst: a hub needs its home folder");
  }
  if (options.socket.empty()) {
    options.socket = paths::Join({options.home, "hub.sock"});
  }
  return options;
}

// Shares the heap (ShareOneHeap) before the runtime, the first member to
// start a thread, is made: its work moves from thread to thread.
HubOptions WithOneHeap(HubOptions options) {
  ShareOneHeap();
  return options;
}

}  // namespace

Hub::Hub(HubOptions options)
    : options_(Complete(WithOneHeap(std::move(options)))),
      ops_(options_.ops != nullptr ? *options_.ops : DefaultOps()),
      rt([log = options_.log](const std::string& failure) {
        log.Log("hub error", failure);
      }) {
  // Unguarded: no task exists yet.
  [this]() NO_THREAD_SAFETY_ANALYSIS { last_message = Now(); }();
  if (CloexecPipe(wake_) != 0) wake_[0] = wake_[1] = -1;
}

std::string Hub::HomePath(std::string_view name) const {
  return paths::Join({options_.home, name});
}

Hub::~Hub() {
  Stop();
  // What waits for the share server goes now; what is under way ends
  // within its time limit.
  publisher.Stop("the hub is closing");
  if (accept_thread_.joinable()) accept_thread_.join();
  if (signal_thread_.joinable()) signal_thread_.join();
  ShutdownConns();
  threads_.Wait();
  {
    // Every stream is shut down: each reader sees its end and cleans up.
    task::MutexLock l(&readers_mu_);
    while (readers_ > 0) readers_ended_.Wait(&readers_mu_);
  }
  if (listen_fd_ >= 0) close(listen_fd_);
  for (int fd : wake_) {
    if (fd >= 0) close(fd);
  }
  if (lock_fd_ >= 0) close(lock_fd_);
  // rt goes next and waits for the readers and the remaining tasks.
}

void Hub::Stop() {
  if (stopping_.exchange(true)) return;
  if (wake_[1] >= 0) {
    const char byte = 0;
    (void)!write(wake_[1], &byte, 1);
  }
}

void Hub::ShutdownConns() {
  rt.Run([this] {
    AssertHeld();
    // The relay's socket and channels end first, so that its threads end.
    if (relay) relay->Stop("off");
    EndSignIn(*this);
    // Machine links: their ssh processes are killed, so their loops end.
    StopMachines(*this);
    for (const ConnRef& c : conns) c->sock->Shutdown();
    // The runtime drops pending timers as it ends, so a command would
    // never time out: end every one now, or its waiter waits for ever.
    commands.pending.EndAllOf(nullptr, std::unexpected(Error("hub closing")));
    // The same for questions to the user.
    choices.pending.EndAllOf(nullptr, js::Value(""));
  });
}

}  // namespace kst::hub
