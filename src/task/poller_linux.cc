// The poller on Linux: epoll, whose cost follows the descriptors that are
// ready rather than all that are watched, so that thousands of idle
// connections cost a busy one nothing. Each watch is one-shot
// (EPOLLONESHOT), as Poller::Watch promises; the plain poller is its
// reference (poller_test.cc runs both).
#if defined(__linux__)

#include <errno.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "task/mutex.h"
#include "task/poller.h"
#include "task/thread_annotations.h"

namespace kst::task {
namespace {

class EpollPoller final : public Poller {
 public:
  EpollPoller() = default;
  ~EpollPoller() override {
    {
      MutexLock l(&mu_);
      stopping_ = true;
    }
    if (wake_ >= 0) {
      const uint64_t one = 1;
      (void)!write(wake_, &one, sizeof one);
    }
    if (thread_.joinable()) thread_.join();
    std::map<int, Ready> dropped;
    {
      MutexLock l(&mu_);
      dropped.swap(watched_);
    }
    if (wake_ >= 0) close(wake_);
    if (epoll_ >= 0) close(epoll_);
  }

  Status Start() {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) return Failf("poller: epoll: {}", std::strerror(errno));
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) return Failf("poller: eventfd: {}", std::strerror(errno));
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = wake_;
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev) != 0) {
      return Failf("poller: epoll_ctl: {}", std::strerror(errno));
    }
    try {
      thread_ = std::thread([this] { Loop(); });
    } catch (const std::system_error& e) {
      return Failf("poller: {}", e.what());
    }
    return {};
  }

  Status Watch(int fd, Ready ready) override {
    MutexLock l(&mu_);
    if (stopping_) return Fail("poller: ended");
    if (watched_.contains(fd)) {
      return Failf("poller: descriptor {} is watched already", fd);
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLONESHOT;
    ev.data.fd = fd;
    // A descriptor watched before stays known to epoll, its watch spent;
    // a new one (or one closed since) is added.
    if (epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &ev) != 0 &&
        (errno != ENOENT || epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0)) {
      return Failf("poller: watching descriptor {}: {}", fd,
                   std::strerror(errno));
    }
    // Under the lock: an event that comes at once waits for it here.
    watched_.emplace(fd, std::move(ready));
    return {};
  }

  size_t Watched() const override {
    MutexLock l(&mu_);
    return watched_.size();
  }

 private:
  void Loop() {
    epoll_event events[128];
    std::vector<Ready> due;
    for (;;) {
      const int n = epoll_wait(epoll_, events, 128, -1);
      if (n < 0) {
        if (errno != EINTR) epoll_wait(epoll_, events, 0, 10);
        continue;
      }
      {
        MutexLock l(&mu_);
        if (stopping_) return;
        for (int i = 0; i < n; ++i) {
          const int fd = events[i].data.fd;
          if (fd == wake_) continue;
          // An event of a descriptor closed and numbered anew since (a
          // child holding the old one keeps its watch alive) is passed
          // over, or taken by the one now watched under that number,
          // which then reads nothing and watches again.
          auto it = watched_.find(fd);
          if (it == watched_.end()) continue;
          due.push_back(std::move(it->second));
          watched_.erase(it);
        }
      }
      for (Ready& ready : due) ready();
      // What the calls held goes before the next wait.
      due.clear();
    }
  }

  mutable Mutex mu_;
  std::map<int, Ready> watched_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  int epoll_ = -1;
  int wake_ = -1;
  std::thread thread_;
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
