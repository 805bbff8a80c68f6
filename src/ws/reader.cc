/*
 * Serves exact-length reads and line reads from one buffer over a stream. The unread bytes are
 * those from begin_ up to end_; both read methods use them up before they ask the stream for more,
 * so the two kinds of read can follow each other on one connection.
 */
#include "ws/reader.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "base/message_splitter.h"

namespace kst::ws {

Status Reader::Fill(Clock::time_point deadline) {
  // Drops whatever the buffer holds, so callers drain it first; a failed read leaves it empty.
  begin_ = end_ = 0;
  auto n = stream_->Read(buf_, deadline);
  if (!n) return std::unexpected(n.error());
  end_ = *n;
  return {};
}

Status Reader::ReadFull(std::span<char> out, Clock::time_point deadline) {
  size_t done = 0;
  while (done < out.size()) {
    if (begin_ < end_) {
      size_t n = std::min(end_ - begin_, out.size() - done);
      std::memcpy(out.data() + done, buf_.data() + begin_, n);
      begin_ += n;
      done += n;
      continue;
    }
    Status ok;
    // With 5000 bytes still wanted the stream reads straight into `out`; with 100 it fills the
    // buffer, which keeps the surplus for later calls.
    if (out.size() - done >= kSize) {
      auto n = stream_->Read(out.subspan(done), deadline);
      if (n)
        done += *n;
      else
        ok = std::unexpected(n.error());
    } else {
      ok = Fill(deadline);
    }
    if (!ok) {
      if (done > 0 && ok.error().message() == "EOF")
        return Fail("unexpected EOF");
      return ok;
    }
  }
  return {};
}

Result<std::string> Reader::ReadLine(size_t max, std::string_view too_long,
                                     Clock::time_point deadline) {
  // `max` counts the line feed; the splitter's bound does not.
  if (max == 0) return Fail(std::string(too_long));
  // Lives for one call and gathers a line that spans several fills.
  MessageSplitter lines({.max = max - 1});
  for (;;) {
    if (begin_ == end_) {
      if (auto ok = Fill(deadline); !ok) {
        if (ok.error().message() == "EOF") return Fail("unexpected EOF");
        return std::unexpected(ok.error());
      }
    }
    lines.Feed({buf_.data() + begin_, end_ - begin_});
    Result<std::optional<std::string_view>> line = lines.Next();
    if (!line) return Fail(std::string(too_long));
    // What follows the line stays for the next read, a frame's bytes
    // behind the handshake's last line among them.
    begin_ = end_ - lines.Unread().size();
    if (*line) {
      std::string_view text = **line;
      // Takes off one carriage return only: "a\r\r\n" gives "a\r".
      if (text.ends_with('\r')) text.remove_suffix(1);
      return std::string(text);
    }
  }
}

}  // namespace kst::ws
