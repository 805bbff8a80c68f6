// The plain poller: poll(2) over every watched descriptor, the set made
// afresh at each turn. What systems without epoll run; the dozens of
// connections a hub holds there cost it little.
#include "task/poller.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/subprocess.h"
#include "task/mutex.h"
#include "task/thread_annotations.h"

namespace kst::task {
namespace {

class PlainPoller final : public Poller {
 public:
  PlainPoller() = default;
  ~PlainPoller() override {
    {
      MutexLock l(&mu_);
      stopping_ = true;
    }
    Wake();
    if (thread_.joinable()) thread_.join();
    std::map<int, Ready> dropped;
    {
      MutexLock l(&mu_);
      dropped.swap(watched_);
    }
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
    try {
      thread_ = std::thread([this] { Loop(); });
    } catch (const std::system_error& e) {
      return Failf("poller: {}", e.what());
    }
    return {};
  }

  Status Watch(int fd, Ready ready) override {
    {
      MutexLock l(&mu_);
      if (stopping_) return Fail("poller: ended");
      if (!watched_.try_emplace(fd, std::move(ready)).second) {
        return Failf("poller: descriptor {} is watched already", fd);
      }
    }
    // The turn under way does not know the new one yet.
    Wake();
    return {};
  }

  size_t Watched() const override {
    MutexLock l(&mu_);
    return watched_.size();
  }

 private:
  void Wake() {
    const char byte = 0;
    // A full pipe wakes the poller as well as one more byte would.
    (void)!write(wake_[1], &byte, 1);
  }

  void Loop() {
    std::vector<pollfd> fds;
    std::vector<Ready> due;
    for (;;) {
      fds.clear();
      fds.push_back({wake_[0], POLLIN, 0});
      {
        MutexLock l(&mu_);
        if (stopping_) return;
        for (const auto& [fd, ready] : watched_) fds.push_back({fd, POLLIN, 0});
      }
      const int n = poll(fds.data(), fds.size(), -1);
      if (n < 0) {
        // Only a signal is expected here; anything else (more descriptors
        // than the process may poll) is not made better by spinning.
        if (errno != EINTR) poll(nullptr, 0, 10);
        continue;
      }
      if (fds[0].revents != 0) {
        char drain[64];
        while (read(wake_[0], drain, sizeof drain) > 0) {
        }
      }
      {
        MutexLock l(&mu_);
        for (size_t i = 1; i < fds.size(); ++i) {
          if (fds[i].revents == 0) continue;
          auto it = watched_.find(fds[i].fd);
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
  int wake_[2] = {-1, -1};
  std::thread thread_;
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
