#include "chromium/last_words.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/one_line.h"

namespace kst::chromium {

std::string LastLines(std::string_view said) {
  if (said.size() > kLastWordsBound) {
    const bool whole = said[said.size() - kLastWordsBound - 1] == '\n';
    said.remove_prefix(said.size() - kLastWordsBound);
    // The first line was cut short, unless it is the only one.
    const size_t line = said.find('\n');
    if (!whole && line != std::string_view::npos && line + 1 < said.size()) {
      said.remove_prefix(line + 1);
    }
  }
  const size_t first = said.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  said.remove_prefix(first);
  said.remove_suffix(said.size() - 1 - said.find_last_not_of(" \t\r\n"));
  std::string lines;
  for (size_t start = 0; start <= said.size();) {
    size_t end = said.find('\n', start);
    if (end == std::string_view::npos) end = said.size();
    std::string_view line = said.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (start > 0) lines += '\n';
    lines += OneLine(line, kLastWordsBound);
    start = end + 1;
  }
  return lines;
}

LastWords::LastWords(int fd) : fd_(fd) {
  if (!reader_.Spawn([this] { Read(); })) {
    // Without a reader the child would block once the socket is full:
    // let its writes fail instead, and say nothing.
    shutdown(fd_, SHUT_RDWR);
    ended_.Fire();
  }
}

LastWords::~LastWords() {
  // Wakes the reader out of its read whoever still holds the other end.
  shutdown(fd_, SHUT_RDWR);
  reader_.Wait();
  close(fd_);
}

void LastWords::Read() {
  char buf[4096];
  while (true) {
    const ssize_t n = read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    task::MutexLock l(&mu_);
    said_.append(buf, static_cast<size_t>(n));
    if (said_.size() > 2 * kLastWordsBound) {
      said_.erase(0, said_.size() - kLastWordsBound - 1);
    }
  }
  ended_.Fire();
}

std::string LastWords::Lines(
    std::chrono::steady_clock::time_point deadline) const {
  ended_.WaitUntil(deadline);
  task::MutexLock l(&mu_);
  return LastLines(said_);
}

}  // namespace kst::chromium
