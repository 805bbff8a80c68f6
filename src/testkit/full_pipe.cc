/*
 * Stuffs a pipe or FIFO with filler until it takes no more, counts the bytes, and later drops
 * exactly that many from the front of what it reads. This works because a pipe keeps its bytes in
 * order. Real text gathers in read_, and both public readers return the whole of it, so a later
 * call repeats what an earlier one gave.
 */
#include "testkit/full_pipe.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace kst::testkit {
namespace {

[[noreturn]] void Stop(const char* what) {
  std::perror(what);
  std::abort();
}

}  // namespace

FullPipe::FullPipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) Stop("pipe");
  read_fd_ = fds[0];
  write_fd_ = fds[1];
  Fill(write_fd_);
  // The writer under test waits for room, as it would on a stalled disk.
  fcntl(write_fd_, F_SETFL, fcntl(write_fd_, F_GETFL) & ~O_NONBLOCK);
}

FullPipe::FullPipe(const std::string& path) {
  if (mkfifo(path.c_str(), 0600) != 0) Stop("mkfifo");
  // The reading end first, so that the writers' opens do not wait.
  read_fd_ = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (read_fd_ < 0) Stop("open fifo");
  // Opened without blocking, this end would fail if no reader were there yet. The flag belongs to
  // this open alone, so a writer that opens the path itself can still block.
  const int fill = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fill < 0) Stop("open fifo");
  Fill(fill);
  // The filler stays while read_fd_ is open. Were this end kept, the end of input would never
  // come.
  close(fill);
}

FullPipe::~FullPipe() {
  if (read_fd_ >= 0) close(read_fd_);
  CloseWriteEnd();
}

void FullPipe::CloseWriteEnd() {
  if (write_fd_ >= 0) close(write_fd_);
  // Lets the destructor call this again after a test has, without closing the number twice.
  write_fd_ = -1;
}

void FullPipe::Fill(int fd) {
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  const std::string block(4096, 'f');
  for (;;) {
    const ssize_t n = write(fd, block.data(), block.size());
    if (n > 0) {
      filler_ += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;  // full
  }
  // What a page-sized write could not fill still takes a smaller one.
  for (;;) {
    const ssize_t n = write(fd, "f", 1);
    if (n == 1) {
      ++filler_;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
}

bool FullPipe::ReadSome(std::chrono::milliseconds limit) {
  // True means only that the end has not come: a timeout or a failed poll gives it too, so callers
  // keep their own deadline.
  if (ended_) return false;
  pollfd p{read_fd_, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(limit.count())) <= 0) return true;
  char buf[65536];
  const ssize_t n = read(read_fd_, buf, sizeof buf);
  if (n == 0) {
    ended_ = true;
    return false;
  }
  if (n < 0) return true;  // EAGAIN, EINTR: nothing for now
  std::string_view got(buf, static_cast<size_t>(n));
  // With 5000 filler bytes left, a read of 4096 is dropped whole and leaves 904; a next read of
  // 1000 drops 904 and keeps 96.
  const size_t skip = std::min(filler_, got.size());
  filler_ -= skip;
  got.remove_prefix(skip);
  read_.append(got);
  return true;
}

std::string FullPipe::ReadUntil(std::string_view part,
                                std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Text from earlier calls is searched first, so a `part` already read returns at once.
  while (read_.find(part) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    if (!ReadSome(std::min(left, std::chrono::milliseconds(100)))) break;
  }
  return read_;
}

std::string FullPipe::ReadToEnd(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    // The wait is not cut to the time left, so this can run up to 100 ms past `limit`.
    if (!ReadSome(std::chrono::milliseconds(100))) break;
  }
  return read_;
}

}  // namespace kst::testkit
