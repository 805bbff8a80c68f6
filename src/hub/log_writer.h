// The writer behind the hub log: lines wait in memory, in the order they
// were logged, for one thread of the writer's own that writes each in one
// write to the log's descriptor. So a log that cannot keep up (a home disk
// that stalls, a pipe nobody reads) holds up nobody who logs: logging
// takes a small lock of the writer's own, never held while it writes, and
// returns. Whatever else a caller holds (the hub lock) is not held for
// the disk.
//
// What waits is bounded: a line that would take it past the bound is
// dropped and counted, and once the writer gets to where it was dropped it
// writes a line of its own saying how many lines were lost. A line of any
// size is taken when none waits.
//
// Thread-safe. Not copyable; Logger shares one.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace kst::hub {

class LogWriter {
 public:
  // Writes to `fd`, which the caller may close once the writer is gone.
  // `limit`: the bytes that may wait.
  LogWriter(int fd, size_t limit);
  // Writes what waits, for at most kLogFlushLimit, then ends the thread:
  // what still waits then is lost. A write still stuck then is left to end
  // on its own, through a copy of `fd` that the thread keeps (when none
  // could be had, this waits for that write instead).
  ~LogWriter();
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  // Queues `line` (its line feed included) and returns at once. While no
  // thread can be had (it starts with the writer), lines wait.
  void Put(std::string line);

  // Waits until every line put before the call is written (or told as
  // lost), or until `deadline`: false then.
  bool Flush(std::chrono::steady_clock::time_point deadline);

  struct State;

 private:
  // Shared with the thread, which may outlive the writer in a stuck write.
  const std::shared_ptr<State> state_;
};

// How long the end of a writer, and the hub's exit, wait for the lines
// that wait to be written: a disk that comes back within it loses none, one
// that does not keeps the process from ending no longer than this.
inline constexpr std::chrono::milliseconds kLogFlushLimit{2000};

}  // namespace kst::hub
