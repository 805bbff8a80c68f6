// The writes of the hub's files that wait for the hub lock to be given up
// (hub state, hub lock): see file_writes.h.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/file.h"
#include "task/future.h"
#include "task/mutex.h"

namespace kst::hub {

// One file to replace whole, or to remove.
struct FileWish {
  std::string path;
  // None: remove the file.
  std::optional<std::string> content;
  AtomicWrite how;
  // Folders made first (mode 0700, and set so when they are there), in
  // order.
  std::vector<std::string> folders;
  // Settled once the file is written or removed, or with why not. A wish
  // that took the place of a waiting one settles that one's too.
  std::vector<task::Future> done;
  // How the write went, once made: by its writer, or by the hub's exit
  // when that took the state's write_mu first. Read and set only under
  // write_mu, with or without the hub lock.
  std::optional<Status> put;
};

struct FileWriteState {
  // Waiting, oldest first; a path stands here once. A wish is changed
  // only while it waits: once the worker has taken it, it is read with
  // the hub lock given up.
  std::deque<std::shared_ptr<FileWish>> waiting;
  // The wish being written, if any: from the moment its writer takes it
  // (before the writer has the write lock) until the writer has the hub
  // lock back.
  std::shared_ptr<FileWish> writing;
  // The content bytes of the waiting wishes and the one being written.
  size_t bytes = 0;
  // A task works through `waiting`.
  bool worker = false;
  // Held by whoever writes, so that one write is made at a time also when
  // the hub's exit writes what waits while the worker's write is under
  // way. Taken without the hub lock by the worker, with it by the exit:
  // never take the hub lock while holding it. The pointer is set once.
  const std::unique_ptr<task::Mutex> write_mu = std::make_unique<task::Mutex>();
};

}  // namespace kst::hub
