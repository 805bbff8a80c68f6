// Native-messaging frames: a 4-byte little-endian length, then that many
// bytes of body.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "hubclient/stream.h"

namespace kst::native {

// The largest body accepted from the extension. A header that announces
// more is taken as corrupt input rather than a message to make room for.
inline constexpr uint32_t kMaxFrame = 64u << 20;

// The size of the read buffer on the extension's input.
inline constexpr size_t kInputBuffer = 1 << 20;

// `body` behind its 4-byte little-endian length. REQUIRES: the body is
// shorter than 4 GiB.
std::string Frame(std::string_view body);

// Why a FrameReader gave no frame.
enum class FrameEnd {
  kEndOfInput,  // the input ended cleanly between two frames
  kCutShort,    // the input ended inside a header or a body
  kTooLarge,    // a header announced more than kMaxFrame bytes
  kReadFailed,  // reading the input failed
};

// Reads frames from `in` through a buffer of `buffer_size` bytes. Not
// copyable; one thread at a time.
class FrameReader {
 public:
  explicit FrameReader(hubclient::Reader& in,
                       size_t buffer_size = kInputBuffer);
  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;

  // Blocks until the next whole frame has come and returns its body, which
  // has room reserved for one more byte (a line feed appended to it costs
  // no copy). Once it has returned a FrameEnd, later calls may block or
  // fail again; callers stop there.
  std::expected<std::string, FrameEnd> Next();

 private:
  // Fills `out` with exactly `n` bytes; false when the input ends or fails
  // first (end_ says which). Reads larger than the buffer bypass it.
  bool ReadExactly(char* out, size_t n);

  hubclient::Reader& in_;
  std::vector<char> buffer_;
  size_t begin_ = 0, end_ = 0;  // the unread bytes in buffer_
  bool failed_ = false;         // the last short read was a read error
};

}  // namespace kst::native
