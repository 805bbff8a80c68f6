// A pipe that nobody reads, filled to the brim: whoever writes to it waits,
// as on a disk that stalls, until the test reads. Its reading end is the
// test's; what the test reads comes without the filler.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace kst::testkit {

class FullPipe {
 public:
  // A pipe of its own; write_fd() is its blocking writing end.
  FullPipe();
  // A FIFO made at `path`, for a writer that opens the path itself (a
  // process whose output is appended to it). Stops the test program when
  // it cannot be made.
  explicit FullPipe(const std::string& path);
  ~FullPipe();
  FullPipe(const FullPipe&) = delete;
  FullPipe& operator=(const FullPipe&) = delete;

  // The writing end of a pipe of its own (-1 for a FIFO).
  int write_fd() const { return write_fd_; }
  // Closes the writing end of a pipe of its own.
  void CloseWriteEnd();

  // Reads until what was written after the filler holds `part`, or every
  // writer has closed its end, or `limit` has passed; everything written
  // after the filler that was read so far.
  std::string ReadUntil(std::string_view part, std::chrono::milliseconds limit);
  // Reads until every writer has closed its end, or `limit` has passed.
  std::string ReadToEnd(std::chrono::milliseconds limit);

 private:
  // Fills the pipe through `fd`, made non-blocking for it.
  void Fill(int fd);
  // One read of what is there, waiting at most `limit` for it; false at
  // the end of input.
  bool ReadSome(std::chrono::milliseconds limit);

  int read_fd_ = -1;
  int write_fd_ = -1;
  // The filler's bytes not yet read.
  size_t filler_ = 0;
  std::string read_;
  bool ended_ = false;
};

}  // namespace kst::testkit
