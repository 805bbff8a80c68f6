// For tests: a hub log written to a temporary file.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "hub/log.h"
#include "testkit/testkit.h"

namespace kst::hub {

// An unlinked temporary file opened for appending, with a Logger that
// writes to it.
class TestLog {
 public:
  TestLog() : fd_(OpenTemporary()), logger_(fd_) {}
  ~TestLog() { ::close(fd_); }
  TestLog(const TestLog&) = delete;
  TestLog& operator=(const TestLog&) = delete;

  // The one logger of this log: its lines are in Text() once logged.
  const Logger& logger() const { return logger_; }

  // What was logged so far, once the writer has written it.
  std::string Text() const {
    (void)logger_.Flush(testkit::kPatience);
    std::string text;
    char buf[1 << 16];
    for (off_t at = 0;;) {
      ssize_t n = ::pread(fd_, buf, sizeof buf, at);
      if (n <= 0) return text;
      text.append(buf, static_cast<size_t>(n));
      at += n;
    }
  }

  // The lines (without their line feeds) that contain `part`.
  std::vector<std::string> Lines(std::string_view part = {}) const {
    std::vector<std::string> lines;
    std::istringstream in(Text());
    for (std::string line; std::getline(in, line);) {
      if (line.find(part) != std::string::npos) lines.push_back(line);
    }
    return lines;
  }

 private:
  static int OpenTemporary() {
    char path[] = "/tmp/kst-log-XXXXXX";
    // Close-on-exec: tools the hub runs under test must not inherit it.
    const int fd = ::mkostemp(path, O_APPEND | O_CLOEXEC);
    if (fd < 0) std::abort();
    ::unlink(path);
    return fd;
  }

  const int fd_;
  const Logger logger_;
};

}  // namespace kst::hub
