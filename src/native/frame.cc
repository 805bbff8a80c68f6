#include "native/frame.h"

#include <algorithm>
#include <cstring>
#include <span>

#include "base/announced_read.h"

namespace kst::native {

std::string Frame(std::string_view body) {
  const auto n = static_cast<uint32_t>(body.size());
  std::string out;
  out.reserve(4 + body.size());
  for (int shift = 0; shift < 32; shift += 8) {
    out.push_back(static_cast<char>((n >> shift) & 0xff));
  }
  out.append(body);
  return out;
}

FrameReader::FrameReader(hubclient::Reader& in, size_t buffer_size)
    : in_(in), buffer_(std::max<size_t>(buffer_size, 1)) {}

bool FrameReader::ReadExactly(char* out, size_t n) {
  for (;;) {
    const size_t take = std::min(n, end_ - begin_);
    std::memcpy(out, buffer_.data() + begin_, take);
    begin_ += take;
    out += take;
    n -= take;
    if (n == 0) return true;
    // The buffer is empty here. A large remainder goes straight into
    // `out`; a small one refills the buffer, so that many small frames
    // cost few reads.
    const bool direct = n >= buffer_.size();
    Result<size_t> got = direct ? in_.Read({out, n})
                                : in_.Read({buffer_.data(), buffer_.size()});
    if (!got || *got == 0) {
      failed_ = !got;
      return false;
    }
    if (direct) {
      out += *got;
      n -= *got;
      if (n == 0) return true;
    } else {
      begin_ = 0;
      end_ = *got;
    }
  }
}

std::expected<std::string, FrameEnd> FrameReader::Next() {
  unsigned char header[4];
  // Only a header that never began is a clean end.
  if (!ReadExactly(reinterpret_cast<char*>(header), 1)) {
    return std::unexpected(failed_ ? FrameEnd::kReadFailed
                                   : FrameEnd::kEndOfInput);
  }
  if (!ReadExactly(reinterpret_cast<char*>(header) + 1, 3)) {
    return std::unexpected(failed_ ? FrameEnd::kReadFailed
                                   : FrameEnd::kCutShort);
  }
  const uint32_t length = uint32_t{header[0]} | uint32_t{header[1]} << 8 |
                          uint32_t{header[2]} << 16 | uint32_t{header[3]} << 24;
  if (length > kMaxFrame) return std::unexpected(FrameEnd::kTooLarge);
  std::string body;
  // Room for a line feed is kept: the host appends one to every body.
  if (!ReadAnnounced(
          body, length,
          [this](std::span<char> room) {
            return ReadExactly(room.data(), room.size());
          },
          /*spare=*/1)) {
    return std::unexpected(failed_ ? FrameEnd::kReadFailed
                                   : FrameEnd::kCutShort);
  }
  return body;
}

}  // namespace kst::native
