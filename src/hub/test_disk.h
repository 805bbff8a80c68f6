// For tests: a disk under a hub's file writes (HubOptions::write_file) on
// which the writes of one file stall until the test lets them go, as on a
// hung network home or a frozen snapshot; the others go through at once.
// It notes each file once it is written, and how many writes it ever had
// under way at once; the writes of another file may fail, as on a full
// disk.
#pragma once

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/file.h"
#include "hub/hub.h"
#include "task/mutex.h"
#include "task/thread_annotations.h"
#include "testkit/testkit.h"

namespace kst::hub {

class StallingDisk {
 public:
  // Stalls the writes of files whose path ends in "/" + `stalled` (none
  // when empty). With `keep` false, what is written is only noted, not
  // put on the disk (for writes of many MiB).
  explicit StallingDisk(std::string stalled, bool keep = true)
      : stalled_(stalled.empty() ? "" : "/" + std::move(stalled)),
        keep_(keep) {}

  // From now on the writes of files whose path ends in "/" + `name` fail,
  // as on a full disk, until StopFailing.
  void FailWritesOf(std::string name) {
    task::MutexLock l(&mu_);
    failing_ = "/" + std::move(name);
  }
  void StopFailing() {
    task::MutexLock l(&mu_);
    failing_.clear();
  }

  Status Write(const std::string& path, std::string_view content,
               const AtomicWrite& how) {
    {
      task::MutexLock l(&mu_);
      most_at_once_ = std::max(most_at_once_, ++under_way_);
    }
    if (!stalled_.empty() && path.ends_with(stalled_)) {
      task::MutexLock l(&mu_);
      ++stalled_now_;
      // A hub that waits for the write would never let it go on: at most
      // twice the test's patience.
      const auto until =
          std::chrono::steady_clock::now() + 2 * testkit::kPatience;
      while (!open_ && cv_.WaitUntil(&mu_, until)) {
      }
      --stalled_now_;
    }
    if (Failing(path)) {
      task::MutexLock l(&mu_);
      --under_way_;
      return Failf("write {}: No space left on device", path);
    }
    Status written = keep_ ? WriteFileAtomic(path, content, how) : Status();
    task::MutexLock l(&mu_);
    --under_way_;
    written_.push_back(path.substr(path.rfind('/') + 1));
    return written;
  }

  // Whether a write stalls now.
  bool Stalled() {
    task::MutexLock l(&mu_);
    return stalled_now_ > 0;
  }
  // Whether a write stalls now, within `limit`.
  bool WaitStalled(std::chrono::milliseconds limit = testkit::kPatience) {
    return testkit::WaitUntil([&] { return Stalled(); }, limit);
  }
  // The disk takes writes again.
  void Open() {
    task::MutexLock l(&mu_);
    open_ = true;
    cv_.SignalAll();
  }
  // The base names of the files written so far, in order.
  std::vector<std::string> Written() {
    task::MutexLock l(&mu_);
    return written_;
  }
  // The most writes it had under way at once.
  int MostAtOnce() {
    task::MutexLock l(&mu_);
    return most_at_once_;
  }

  // Opens the disk as it goes. Made after the hub, it goes before it: a
  // test that stops half-way lets the stalled write go on, which the
  // hub's end waits for.
  class OpenAtEnd {
   public:
    explicit OpenAtEnd(StallingDisk& disk) : disk_(disk) {}
    ~OpenAtEnd() { disk_.Open(); }
    OpenAtEnd(const OpenAtEnd&) = delete;
    OpenAtEnd& operator=(const OpenAtEnd&) = delete;

   private:
    StallingDisk& disk_;
  };

  // The hub's options with this disk under them, and no ssh.
  HubOptions Options() {
    HubOptions o;
    o.write_file = [this](const std::string& path, std::string_view content,
                          const AtomicWrite& how) {
      return Write(path, content, how);
    };
    o.start_ssh =
        [](const ProcessOptions&) -> Result<std::shared_ptr<SshProcess>> {
      return Fail("no ssh here");
    };
    return o;
  }

 private:
  bool Failing(const std::string& path) {
    task::MutexLock l(&mu_);
    return !failing_.empty() && path.ends_with(failing_);
  }

  const std::string stalled_;
  const bool keep_;
  task::Mutex mu_;
  task::CondVar cv_;
  bool open_ GUARDED_BY(mu_) = false;
  int stalled_now_ GUARDED_BY(mu_) = 0;
  int under_way_ GUARDED_BY(mu_) = 0;
  int most_at_once_ GUARDED_BY(mu_) = 0;
  std::vector<std::string> written_ GUARDED_BY(mu_);
  std::string failing_ GUARDED_BY(mu_);
};

}  // namespace kst::hub
