// A 4096-byte read buffer over a Stream. The WebSocket keeps the one made
// for its handshake, so frame bytes that arrive right behind the handshake
// response are not lost.
#pragma once

#include <array>
#include <span>
#include <string>

#include "base/error.h"
#include "ws/stream.h"

namespace kst::ws {

class Reader {
 public:
  static constexpr size_t kSize = 4096;

  explicit Reader(Stream* stream) : stream_(stream) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Fills `out` whole; reads of at least kSize go straight into `out` once
  // the buffer is drained. Fails with "EOF" when the stream ends before the
  // first byte, "unexpected EOF" when it ends inside, or the stream's error.
  Status ReadFull(std::span<char> out,
                  Clock::time_point deadline = kNoDeadline);

  // Reads one line ending in "\n" and returns it without "\n" or "\r\n".
  // Fails with "unexpected EOF" when the stream ends first, and with
  // `too_long` when no line end comes within `max` bytes.
  Result<std::string> ReadLine(size_t max, std::string_view too_long,
                               Clock::time_point deadline = kNoDeadline);

 private:
  Status Fill(Clock::time_point deadline);

  Stream* stream_;
  std::array<char, kSize> buf_;
  size_t begin_ = 0;
  size_t end_ = 0;
};

}  // namespace kst::ws
