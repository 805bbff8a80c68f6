// What a child said last on a descriptor (the browser's standard error):
// read on a thread of its own for as long as the child writes, so that it
// never blocks on a full pipe, and kept only as its last few lines, for
// the error that says why it ended.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "task/mutex.h"
#include "task/one_shot.h"
#include "task/threads.h"

namespace kst::chromium {

// How much of what a child said is kept: its last 2 KiB.
inline constexpr size_t kLastWordsBound = 2048;

// `said`, the end of what a child wrote, as it may be shown in an error:
// at most its last kLastWordsBound bytes, from the first line that begins
// inside them (a line longer than that shows its end), blank lines at
// either end dropped, and each line made one line (OneLine: its control
// characters, a carriage return among them, replaced by U+FFFD), since
// the child's words may carry a page's. Lines are joined by line feeds.
// Empty when it said nothing.
std::string LastLines(std::string_view said);

class LastWords {
 public:
  // Reads `fd`, a stream socket whose other end the child holds, until its
  // end. Takes `fd`.
  explicit LastWords(int fd);
  // Stops reading at once (the child may still hold its end) and waits
  // for the reader to end.
  ~LastWords();
  LastWords(const LastWords&) = delete;
  LastWords& operator=(const LastWords&) = delete;

  // LastLines of what was read, once the child's end has closed or
  // `deadline` has passed (a helper of the child's may hold it open).
  // Blocks until then.
  std::string Lines(std::chrono::steady_clock::time_point deadline) const;

 private:
  void Read();

  const int fd_;
  mutable task::Mutex mu_;
  // The last 2 kLastWordsBound bytes read, at most.
  std::string said_ GUARDED_BY(mu_);
  task::OneShot ended_;
  task::ThreadGroup reader_;
};

}  // namespace kst::chromium
