#include "hub/log_writer.h"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <deque>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "base/time_stamp.h"

namespace kst::hub {

struct LogWriter::State {
  State(int caller_fd, size_t bytes_limit)
      : fd(fcntl(caller_fd, F_DUPFD_CLOEXEC, 0)),
        own_fd(fd >= 0),
        limit(bytes_limit) {
    if (!own_fd) fd = caller_fd;
  }
  ~State() {
    if (own_fd) close(fd);
  }

  // Starts the thread unless it runs; false when none can be had. `self`
  // is this state, kept by the thread.
  bool StartThread(const std::shared_ptr<State>& self) REQUIRES(mu);
  // The thread: writes what waits until the end.
  void Loop();

  int fd;
  const bool own_fd;
  const size_t limit;

  struct Entry {
    std::string line;
    // The lines dropped just before this one.
    uint64_t lost_before = 0;
  };

  Mutex mu;
  // The thread waits on it for a line, or the end.
  CondVar wake;
  // Flushes wait on it for `done` to move on.
  CondVar written;
  std::deque<Entry> waiting GUARDED_BY(mu);
  // The bytes of `waiting`.
  size_t bytes GUARDED_BY(mu) = 0;
  // The lines dropped since the last one queued.
  uint64_t lost_after GUARDED_BY(mu) = 0;
  // The lines put, kept or dropped; and of those, in order, the ones
  // written or told as lost.
  uint64_t put GUARDED_BY(mu) = 0;
  uint64_t done GUARDED_BY(mu) = 0;
  bool thread GUARDED_BY(mu) = false;
  bool writing GUARDED_BY(mu) = false;
  bool ending GUARDED_BY(mu) = false;
};

namespace {

// One write carries the whole line; the loop only finishes a write that a
// signal or a full pipe cut short. A failed write is given up.
void WriteLogLine(int fd, std::string_view line) {
  while (!line.empty()) {
    ssize_t n = ::write(fd, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    line.remove_prefix(static_cast<size_t>(n));
  }
}

std::string LostLine(uint64_t lost) {
  return fmt::format("{} hub log lost {} {} while it could not keep up\n",
                     TimeStamp(std::chrono::system_clock::now()), lost,
                     lost == 1 ? "line" : "lines");
}

}  // namespace

void LogWriter::State::Loop() {
  MutexLock l(&mu);
  for (;;) {
    while (waiting.empty() && lost_after == 0 && !ending) wake.Wait(&mu);
    if (ending) break;
    uint64_t lost = 0;
    std::optional<std::string> line;
    if (!waiting.empty()) {
      Entry& next = waiting.front();
      lost = next.lost_before;
      line = std::move(next.line);
      waiting.pop_front();
      bytes -= line->size();
    } else {
      lost = std::exchange(lost_after, 0);
    }
    writing = true;
    {
      MutexUnlock unlocked(&mu);
      if (lost > 0) WriteLogLine(fd, LostLine(lost));
      if (line) WriteLogLine(fd, *line);
    }
    writing = false;
    done += lost + (line ? 1 : 0);
    written.SignalAll();
  }
  thread = false;
  written.SignalAll();
}

bool LogWriter::State::StartThread(const std::shared_ptr<State>& self) {
  if (thread) return true;
  try {
    std::thread([self] { self->Loop(); }).detach();
  } catch (const std::system_error&) {
    return false;
  }
  thread = true;
  return true;
}

LogWriter::LogWriter(int fd, size_t limit)
    : state_(std::make_shared<State>(fd, limit)) {
  // Now rather than at the first line: a process that logs has its thread
  // (and the thread's memory) from the start, not at some moment later.
  MutexLock l(&state_->mu);
  (void)state_->StartThread(state_);
}

LogWriter::~LogWriter() {
  (void)Flush(std::chrono::steady_clock::now() + kLogFlushLimit);
  State& s = *state_;
  MutexLock l(&s.mu);
  s.ending = true;
  s.waiting.clear();
  s.bytes = 0;
  s.wake.SignalAll();
  // The caller's own descriptor may be closed, and its number given to
  // another file, once this returns.
  if (!s.own_fd) {
    while (s.writing) s.written.Wait(&s.mu);
  }
}

void LogWriter::Put(std::string line) {
  State& s = *state_;
  MutexLock l(&s.mu);
  ++s.put;
  if (s.bytes > 0 && s.bytes + line.size() > s.limit) {
    ++s.lost_after;
    return;
  }
  s.bytes += line.size();
  s.waiting.push_back({std::move(line), std::exchange(s.lost_after, 0)});
  // Without a thread the line waits, within the bound, for the next try.
  if (s.StartThread(state_)) s.wake.Signal();
}

bool LogWriter::Flush(std::chrono::steady_clock::time_point deadline) {
  State& s = *state_;
  MutexLock l(&s.mu);
  const uint64_t target = s.put;
  if (s.done < target) (void)s.StartThread(state_);
  while (s.done < target) {
    if (!s.written.WaitUntil(&s.mu, deadline)) return s.done >= target;
  }
  return true;
}

}  // namespace kst::hub
