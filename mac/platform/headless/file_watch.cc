// Folder watches on inotify. inotify watches single folders, not trees, and
// not folders that do not exist yet, so each root is watched folder by
// folder below it, and its nearest existing ancestors are watched for the
// root (or a folder on the way to it) coming or going.
#include "mac/platform/file_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "mac/platform/dispatch.h"

namespace kst::mac::platform {
namespace {

using Steady = std::chrono::steady_clock;

constexpr uint32_t kTreeMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB |
                               IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                               IN_MOVE_SELF | IN_ONLYDIR;
constexpr uint32_t kAncestorMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                   IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
                                   IN_ONLYDIR;

bool IsDir(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool Within(const std::string& path, const std::string& root) {
  return path == root || (path.size() > root.size() && path.starts_with(root) &&
                          path[root.size()] == '/');
}

uint32_t FlagsOf(uint32_t mask) {
  uint32_t flags = 0;
  if (mask & IN_CREATE) flags |= kItemCreated;
  if (mask & IN_DELETE) flags |= kItemRemoved;
  if (mask & (IN_MOVED_FROM | IN_MOVED_TO)) flags |= kItemRenamed;
  if (mask & (IN_MODIFY | IN_ATTRIB)) flags |= kItemModified;
  return flags;
}

class InotifyWatch : public FolderWatch {
 public:
  InotifyWatch(int fd, int stop_read, int stop_write,
               std::vector<std::string> roots,
               std::chrono::milliseconds latency, ChangesHandler changed)
      : fd_(fd),
        stop_read_(stop_read),
        stop_write_(stop_write),
        roots_(std::move(roots)),
        latency_(latency),
        changed_(std::make_shared<ChangesHandler>(std::move(changed))) {
    for (const std::string& root : roots_) existed_[root] = IsDir(root);
    Arm(/*report=*/false);
    thread_ = std::thread([this] { Loop(); });
  }

  ~InotifyWatch() override {
    *alive_ = false;
    const char byte = 0;
    while (write(stop_write_, &byte, 1) < 0 && errno == EINTR) {
    }
    thread_.join();
    close(fd_);
    close(stop_read_);
    close(stop_write_);
  }

 private:
  // Watches every root's nearest existing ancestor and, when the root
  // exists, the root with every folder below it; with `report`, notes each
  // root that came or went since the last look.
  void Arm(bool report) {
    for (const std::string& root : roots_) {
      // The ancestor's watch first: a root made after it is seen by the
      // watch, one made before by the look that follows.
      std::filesystem::path up = std::filesystem::path(root).parent_path();
      while (true) {
        if (IsDir(up.string())) {
          Add(up.string(), kAncestorMask);
          break;
        }
        if (up == up.parent_path()) break;
        up = up.parent_path();
      }
      const bool exists = IsDir(root);
      if (report && exists != existed_[root]) {
        Note(root, kRootChanged | (exists ? kItemCreated : kItemRemoved));
      }
      if (exists && (!existed_[root] || !report)) {
        AddTree(root, /*created=*/report);
      }
      existed_[root] = exists;
    }
  }

  void Add(const std::string& dir, uint32_t mask) {
    const int wd = inotify_add_watch(fd_, dir.c_str(), mask | IN_MASK_ADD);
    if (wd >= 0) dirs_[wd] = dir;
  }

  // With `created`, what is already inside counts as created: it came
  // before the folder's own watch did (a copied folder, a file written at
  // once into a new folder).
  void AddTree(const std::string& dir, bool created = false) {
    Add(dir, kTreeMask);
    std::error_code ec;
    std::filesystem::recursive_directory_iterator it(
        dir, std::filesystem::directory_options::skip_permission_denied, ec);
    for (; !ec && it != std::filesystem::recursive_directory_iterator();
         it.increment(ec)) {
      if (created) Note(it->path().string(), kItemCreated);
      if (it->is_directory(ec) && !it->is_symlink(ec)) {
        Add(it->path().string(), kTreeMask);
      }
    }
  }

  bool InRoot(const std::string& path) const {
    for (const std::string& root : roots_) {
      if (Within(path, root)) return true;
    }
    return false;
  }

  void Note(const std::string& path, uint32_t flags) {
    if (flags == 0) return;
    if (batch_.empty()) due_ = Steady::now() + latency_;
    for (PathChange& change : batch_) {
      if (change.path == path) {
        change.flags |= flags;
        return;
      }
    }
    batch_.push_back({path, flags});
  }

  void Read() {
    alignas(inotify_event) char buf[16384];
    bool rearm = false;
    while (true) {
      const ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) break;  // EAGAIN: drained
      for (char* p = buf; p < buf + n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(p);
        p += sizeof(inotify_event) + ev->len;
        if (ev->mask & IN_Q_OVERFLOW) {
          rearm = true;
          continue;
        }
        auto it = dirs_.find(ev->wd);
        if (it == dirs_.end()) continue;
        if (ev->mask & IN_IGNORED) {
          dirs_.erase(it);
          rearm = true;
          continue;
        }
        const std::string dir = it->second;
        if (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
          rearm = true;
          continue;
        }
        const std::string path = ev->len ? dir + "/" + ev->name : dir;
        if (!InRoot(path)) {
          rearm = true;  // on the way to a root
          continue;
        }
        if (std::find(roots_.begin(), roots_.end(), path) != roots_.end()) {
          rearm = true;  // the root itself: Arm reports it
          continue;
        }
        Note(path, FlagsOf(ev->mask));
        if ((ev->mask & IN_ISDIR) && (ev->mask & (IN_CREATE | IN_MOVED_TO))) {
          AddTree(path, /*created=*/true);
        }
      }
    }
    if (rearm) Arm(/*report=*/true);
  }

  void Deliver() {
    std::vector<PathChange> batch = std::move(batch_);
    batch_.clear();
    OnMain([alive = alive_, changed = changed_, batch = std::move(batch)] {
      if (*alive) (*changed)(batch);
    });
  }

  void Loop() {
    while (true) {
      int timeout = -1;
      if (!batch_.empty()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            due_ - Steady::now());
        timeout = std::max<int64_t>(0, left.count());
      }
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_read_, POLLIN, 0}};
      const int ready = poll(fds, 2, timeout);
      if (ready < 0 && errno != EINTR) return;
      if (fds[1].revents) return;
      if (ready > 0 && fds[0].revents) Read();
      if (!batch_.empty() && Steady::now() >= due_) Deliver();
    }
  }

  const int fd_, stop_read_, stop_write_;
  const std::vector<std::string> roots_;
  const std::chrono::milliseconds latency_;
  const std::shared_ptr<ChangesHandler> changed_;
  const std::shared_ptr<std::atomic<bool>> alive_ =
      std::make_shared<std::atomic<bool>>(true);
  // The rest belongs to the watch's thread (and to the constructor before
  // it starts).
  std::map<int, std::string> dirs_;  // watch descriptor -> folder
  std::map<std::string, bool> existed_;
  std::vector<PathChange> batch_;
  Steady::time_point due_;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<FolderWatch> WatchFolders(std::vector<std::string> roots,
                                          std::chrono::milliseconds latency,
                                          ChangesHandler changed) {
  const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return nullptr;
  int stop[2];
  if (pipe2(stop, O_CLOEXEC) != 0) {
    close(fd);
    return nullptr;
  }
  return std::make_unique<InotifyWatch>(fd, stop[0], stop[1], std::move(roots),
                                        latency, std::move(changed));
}

}  // namespace kst::mac::platform
