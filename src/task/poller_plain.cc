// The plain poller: poll(2) over every watched descriptor, the set made
// afresh at each wait. What systems without epoll run; the dozens of
// connections a hub holds there cost it little.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "base/subprocess.h"
#include "task/poller.h"

namespace kst::task {
namespace {

class PlainPoller final : public Poller {
 public:
  PlainPoller() = default;
  ~PlainPoller() override {
    for (int fd : wake_) {
      if (fd >= 0) close(fd);
    }
  }

  Status Start() {
    if (CloexecPipe(wake_) != 0) {
      return Failf("poller: pipe: {}", std::strerror(errno));
    }
    fcntl(wake_[0], F_SETFL, O_NONBLOCK);
    fcntl(wake_[1], F_SETFL, O_NONBLOCK);
    return {};
  }

 private:
  // The wait under way does not know the descriptor yet: it is woken to
  // make its set again.
  Status Arm(int, unsigned) override REQUIRES(mu_) {
    WakeSystem();
    return {};
  }

  Result<size_t> WaitSystem(std::span<Fired> fired, int timeout_ms) override {
    const std::vector<Armed> armed = Snapshot();
    fds_.clear();
    fds_.push_back({wake_[0], POLLIN, 0});
    for (const Armed& a : armed) {
      const short events =
          static_cast<short>(((a.events & kReadable) != 0 ? POLLIN : 0) |
                             ((a.events & kWritable) != 0 ? POLLOUT : 0));
      fds_.push_back({a.fd, events, 0});
    }
    const int n = poll(fds_.data(), fds_.size(), timeout_ms);
    if (n < 0) {
      if (errno == EINTR) return 0;
      return Failf("poller: poll: {}", std::strerror(errno));
    }
    if (fds_[0].revents != 0) {
      char drain[64];
      while (read(wake_[0], drain, sizeof drain) > 0) {
      }
      // The end's wake-up stays for every later wait.
      if (Stopped()) WakeSystem();
    }
    size_t count = 0;
    for (size_t i = 1; i < fds_.size() && count < fired.size(); ++i) {
      const short r = fds_[i].revents;
      if (r == 0) continue;
      const bool broken = (r & (POLLHUP | POLLERR | POLLNVAL)) != 0;
      unsigned events = 0;
      if ((r & POLLIN) != 0 || broken) events |= kReadable;
      if ((r & POLLOUT) != 0 || broken) events |= kWritable;
      fired[count++] = {fds_[i].fd, events};
    }
    return count;
  }

  void WakeSystem() override {
    const char byte = 0;
    // A full pipe wakes the wait as well as one more byte would.
    (void)!write(wake_[1], &byte, 1);
  }

  int wake_[2] = {-1, -1};
  // The set of the wait under way (one wait at a time).
  std::vector<pollfd> fds_;
};

}  // namespace

Result<std::unique_ptr<Poller>> Poller::MakePlain() {
  auto poller = std::make_unique<PlainPoller>();
  if (Status started = poller->Start(); !started) {
    return std::unexpected(std::move(started.error()));
  }
  return poller;
}

#if !defined(__linux__)
Result<std::unique_ptr<Poller>> Poller::Make() { return MakePlain(); }
#endif

}  // namespace kst::task
