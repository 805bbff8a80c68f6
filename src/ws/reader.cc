#include "ws/reader.h"

#include <algorithm>
#include <cstring>

namespace kst::ws {

Status Reader::Fill(Clock::time_point deadline) {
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
  std::string line;
  for (;;) {
    if (begin_ == end_) {
      if (auto ok = Fill(deadline); !ok) {
        if (ok.error().message() == "EOF") return Fail("unexpected EOF");
        return std::unexpected(ok.error());
      }
    }
    const char* from = buf_.data() + begin_;
    const char* nl =
        static_cast<const char*>(std::memchr(from, '\n', end_ - begin_));
    size_t take = nl != nullptr ? nl - from + 1 : end_ - begin_;
    if (line.size() + take > max) return Fail(std::string(too_long));
    line.append(from, take);
    begin_ += take;
    if (nl != nullptr) {
      line.pop_back();
      if (line.ends_with('\r')) line.pop_back();
      return line;
    }
  }
}

}  // namespace kst::ws
