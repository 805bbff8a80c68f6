// The ssh process of a machine link, and the hub connection's stream over
// it.
#pragma once

#include <sys/types.h>

#include <memory>

#include "base/error.h"
#include "base/subprocess.h"
#include "hub/socket.h"
#include "task/mutex.h"
#include "task/thread_annotations.h"

namespace kst::hub {

// A child that one thread waits for while others may kill it: a kill never
// reaches a process id that was reaped and could have been reused.
class SshProcess {
 public:
  static Result<std::shared_ptr<SshProcess>> Start(
      const ProcessOptions& options);
  SshProcess(const SshProcess&) = delete;
  SshProcess& operator=(const SshProcess&) = delete;

  // SIGKILL to the child (and its group when it leads one), unless it has
  // been reaped. Any thread.
  void Kill();

  // Blocks until the child ends, reaps it and returns its exit status, or
  // -1 when a signal ended it.
  int WaitExit();

 private:
  explicit SshProcess(Subprocess child)
      : pid_(child.pid()), child_(std::move(child)) {}
  const pid_t pid_;
  task::Mutex mu_;
  Subprocess child_ GUARDED_BY(mu_);
  bool reaped_ GUARDED_BY(mu_) = false;
};

// The link's byte stream: reads ssh's standard output and writes its
// standard input (one socket, both of its ends). Closing or shutting it
// down ends the conversation and kills ssh.
class SshStream : public SocketStream {
 public:
  SshStream(int fd, std::shared_ptr<SshProcess> proc)
      : SocketStream(fd), proc_(std::move(proc)) {}
  void Close() override { Shutdown(); }
  void Shutdown() override {
    SocketStream::Shutdown();
    proc_->Kill();
  }

 private:
  const std::shared_ptr<SshProcess> proc_;
};

}  // namespace kst::hub
