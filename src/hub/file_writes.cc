#include "hub/file_writes.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "base/limits.h"
#include "paths/paths.h"

namespace kst::hub {
namespace {

size_t SizeOf(const FileWish& wish) {
  return wish.content ? wish.content->size() : 0;
}

// Makes `wish` on this thread. REQUIRES: the caller holds the state's
// write_mu, and not necessarily the hub lock.
Status Put(const HubOptions& options, const FileWish& wish) {
  for (const std::string& folder : wish.folders) {
    // A folder that cannot be made fails the write that needs it.
    (void)paths::MakeDirs(folder);
    chmod(folder.c_str(), 0700);
  }
  if (!wish.content) {
    if (unlink(wish.path.c_str()) != 0 && errno != ENOENT) {
      return Failf("remove {}: {}", wish.path, std::strerror(errno));
    }
    return {};
  }
  if (options.write_file) {
    return options.write_file(wish.path, *wish.content, wish.how);
  }
  return WriteFileAtomic(wish.path, *wish.content, wish.how);
}

void Settle(const FileWish& wish, const Status& put) {
  const Result<js::Value> result =
      put ? Result<js::Value>(js::Value())
          : Result<js::Value>(std::unexpected(put.error()));
  for (const task::Future& f : wish.done) f.Settle(result);
}

// Makes `wish` unless it has been made already. REQUIRES: the caller
// holds the state's write_mu.
Status PutOnce(const HubOptions& options, FileWish& wish) {
  if (!wish.put) wish.put = Put(options, wish);
  return *wish.put;
}

// Writes `wish` with the hub lock given up, as the one writer: it is what
// a read of its path sees meanwhile. REQUIRES: the caller holds the
// worker's place (`worker`), and `wish` counts in `bytes`.
Status WriteOne(Hub& hub, std::shared_ptr<FileWish> wish)
    REQUIRES(hub.mu(), hub_state) {
  FileWriteState& s = hub.file_writes;
  task::Mutex* write_mu = s.write_mu.get();
  const HubOptions* options = &hub.options();
  s.writing = wish;
  const Status put = hub.rt.Block([&] {
    task::MutexLock l(write_mu);
    // The hub's exit may have come between the lock given up and this
    // one taken, and made it itself.
    return PutOnce(*options, *wish);
  });
  s.bytes -= SizeOf(*wish);
  s.writing.reset();
  return put;
}

// Starts the task that works through the waiting wishes, unless one runs.
void StartWorker(Hub& hub) REQUIRES(hub.mu(), hub_state) {
  FileWriteState& s = hub.file_writes;
  if (s.worker || s.waiting.empty()) return;
  s.worker = true;
  Hub* h = &hub;
  hub.rt.Later([h] {
    h->AssertHeld();
    FileWriteState& w = h->file_writes;
    while (!w.waiting.empty()) {
      std::shared_ptr<FileWish> wish = std::move(w.waiting.front());
      w.waiting.pop_front();
      Settle(*wish, WriteOne(*h, wish));
    }
    w.worker = false;
  });
}

}  // namespace

task::Future WriteFileLater(Hub& hub, std::string path,
                            std::optional<std::string> content,
                            const AtomicWrite& how,
                            std::vector<std::string> folders) {
  FileWriteState& s = hub.file_writes;
  task::Future done;
  const size_t size = content ? content->size() : 0;
  auto waiting = std::ranges::find_if(
      s.waiting, [&](const auto& w) { return w->path == path; });
  const size_t replaced = waiting != s.waiting.end() ? SizeOf(**waiting) : 0;
  const size_t behind = s.bytes - replaced;
  if (behind > 0 && behind + size > kWritesWaitingBytes) {
    done.Settle(Failf(
        "{} not written: the disk is not keeping up ({} of writes wait for it)",
        path, BoundText(kWritesWaitingBytes)));
    return done;
  }
  s.bytes = behind + size;
  if (waiting != s.waiting.end()) {
    FileWish& w = **waiting;
    w.content = std::move(content);
    w.how = how;
    w.folders = std::move(folders);
    w.done.push_back(done);
  } else {
    auto w = std::make_shared<FileWish>();
    w->path = std::move(path);
    w->content = std::move(content);
    w->how = how;
    w->folders = std::move(folders);
    w->done.push_back(done);
    s.waiting.push_back(std::move(w));
  }
  StartWorker(hub);
  return done;
}

task::Co<Status> WriteFile(Hub& hub, std::string path,
                           std::optional<std::string> content, AtomicWrite how,
                           std::vector<std::string> folders) {
  FileWriteState& s = hub.file_writes;
  if (s.worker || !s.waiting.empty()) {
    const task::Future written = WriteFileLater(
        hub, std::move(path), std::move(content), how, std::move(folders));
    Result<js::Value> done = co_await hub.rt.Await(written);
    if (!done) co_return std::unexpected(std::move(done.error()));
    co_return Status();
  }
  // Nothing else is being written: this task writes it as the worker
  // would, and what is asked meanwhile waits behind it. The answer then
  // needs no other thread to wake.
  auto wish = std::make_shared<FileWish>();
  wish->path = std::move(path);
  wish->content = std::move(content);
  wish->how = how;
  wish->folders = std::move(folders);
  s.worker = true;
  s.bytes += SizeOf(*wish);
  const Status put = WriteOne(hub, std::move(wish));
  s.worker = false;
  StartWorker(hub);
  co_return put;
}

std::optional<std::optional<std::string>> PendingWrite(Hub& hub,
                                                       std::string_view path) {
  FileWriteState& s = hub.file_writes;
  for (auto it = s.waiting.rbegin(); it != s.waiting.rend(); ++it) {
    if ((*it)->path == path) return (*it)->content;
  }
  if (s.writing && s.writing->path == path) return s.writing->content;
  return std::nullopt;
}

void FlushFileWrites(Hub& hub) {
  FileWriteState& s = hub.file_writes;
  // Taken also when nothing waits: the write under way, which is the
  // writer's usual state, ends before the process may.
  task::MutexLock l(s.write_mu.get());
  // Taken by its writer, who has given the hub lock up and not yet taken
  // this one: made here, and the writer finds it made. Its writer settles
  // it.
  if (s.writing) (void)PutOnce(hub.options(), *s.writing);
  while (!s.waiting.empty()) {
    std::shared_ptr<FileWish> wish = std::move(s.waiting.front());
    s.waiting.pop_front();
    const Status put = PutOnce(hub.options(), *wish);
    s.bytes -= SizeOf(*wish);
    Settle(*wish, put);
  }
}

}  // namespace kst::hub
