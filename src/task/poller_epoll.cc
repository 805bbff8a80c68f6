// The poller on Linux: epoll, whose cost follows the descriptors that are
// ready rather than all that are watched, so that thousands of idle
// connections cost a busy one nothing. Each watch is one-shot
// (EPOLLONESHOT): a descriptor left ready, unread, is reported once, not
// at every wait. The plain poller is its reference (poller_test.cc runs
// both).
#if defined(__linux__)

#include <errno.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "task/poller.h"

namespace kst::task {
namespace {

class EpollPoller final : public Poller {
 public:
  EpollPoller() = default;
  ~EpollPoller() override {
    if (wake_ >= 0) close(wake_);
    if (epoll_ >= 0) close(epoll_);
  }

  Status Start() {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) return Failf("poller: epoll: {}", std::strerror(errno));
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) return Failf("poller: eventfd: {}", std::strerror(errno));
    // Level-triggered and never drained: once woken for the end, every
    // later wait returns at once too.
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = wake_;
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev) != 0) {
      return Failf("poller: epoll_ctl: {}", std::strerror(errno));
    }
    return {};
  }

 private:
  Status Arm(int fd, unsigned events) override REQUIRES(mu_) {
    epoll_event ev{};
    ev.events = EPOLLONESHOT | ((events & kReadable) != 0 ? EPOLLIN : 0u) |
                ((events & kWritable) != 0 ? EPOLLOUT : 0u);
    ev.data.fd = fd;
    // A descriptor watched before stays known to epoll, its watch spent;
    // a new one (or one closed since) is added.
    if (epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &ev) != 0 &&
        (errno != ENOENT || epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0)) {
      return Failf("poller: watching descriptor {}: {}", fd,
                   std::strerror(errno));
    }
    return {};
  }

  Result<size_t> WaitSystem(std::span<Fired> fired, int timeout_ms) override {
    epoll_event events[128];
    const int max = static_cast<int>(std::min<size_t>(128, fired.size()));
    const int n = epoll_wait(epoll_, events, max, timeout_ms);
    if (n < 0) {
      if (errno == EINTR) return 0;
      return Failf("poller: epoll_wait: {}", std::strerror(errno));
    }
    size_t count = 0;
    for (int i = 0; i < n; ++i) {
      if (events[i].data.fd == wake_) continue;
      const uint32_t e = events[i].events;
      const bool broken = (e & (EPOLLHUP | EPOLLERR)) != 0;
      unsigned ready = 0;
      if ((e & (EPOLLIN | EPOLLRDHUP)) != 0 || broken) ready |= kReadable;
      if ((e & EPOLLOUT) != 0 || broken) ready |= kWritable;
      fired[count++] = {events[i].data.fd, ready};
    }
    return count;
  }

  void WakeSystem() override {
    const uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
  }

  int epoll_ = -1;
  int wake_ = -1;
};

}  // namespace

Result<std::unique_ptr<Poller>> Poller::Make() {
  auto poller = std::make_unique<EpollPoller>();
  if (Status started = poller->Start(); !started) {
    return std::unexpected(std::move(started.error()));
  }
  return poller;
}

}  // namespace kst::task

#endif
