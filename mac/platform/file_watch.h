// Watching folders for changes: which paths changed, batched, on the main
// queue. The watch covers each root folder and everything below it, and
// reports a root that is created, removed or moved even when it does not
// exist yet when the watch starts.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kst::mac::platform {

// What happened to one path; the values are those of the Mac's file-system
// events, so logic written against them reads the same everywhere.
inline constexpr uint32_t kRootChanged = 0x20;  // a root came or went
inline constexpr uint32_t kItemCreated = 0x100;
inline constexpr uint32_t kItemRemoved = 0x200;
inline constexpr uint32_t kItemRenamed = 0x800;
inline constexpr uint32_t kItemModified = 0x1000;

struct PathChange {
  std::string path;  // absolute
  uint32_t flags = 0;
};

// A running watch; destroying it stops the watch (no batch is delivered
// after that returns, but one already handed to the main queue still runs).
class FolderWatch {
 public:
  virtual ~FolderWatch() = default;
};

using ChangesHandler = std::function<void(std::vector<PathChange>)>;

// Starts watching `roots` (absolute paths): changes arriving within
// `latency` of the first one of a batch are delivered together, on the main
// queue, to `changed`. Null when the watch cannot be made. Any thread.
std::unique_ptr<FolderWatch> WatchFolders(std::vector<std::string> roots,
                                          std::chrono::milliseconds latency,
                                          ChangesHandler changed);

}  // namespace kst::mac::platform
