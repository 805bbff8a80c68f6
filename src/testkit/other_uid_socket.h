// Unix-socket ends of another user, for tests of who may talk to whom.
// Each runs in a child process that takes the uid and gid it is given
// (which needs root) and makes only system calls after the fork, so that
// a test may make one whatever threads it runs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

#include "testkit/patience.h"

namespace kst::testkit {

// A listener of `uid` at `path`, in a folder that user may write, the
// socket file made writable by all so that any user may connect to it. It
// accepts every connection and counts the bytes they send, until it is
// destroyed (at most kPatience and a minute). Not copyable.
class OtherUidListener {
 public:
  OtherUidListener(std::string path, uid_t uid, gid_t gid);
  ~OtherUidListener();  // kills the child and reaps it
  OtherUidListener(const OtherUidListener&) = delete;
  OtherUidListener& operator=(const OtherUidListener&) = delete;

  // Why the listener is not there; empty once it listens.
  const std::string& error() const { return error_; }
  // The process that listens.
  pid_t pid() const { return child_; }

  struct Heard {
    int accepted = 0;     // connections accepted
    int ended = 0;        // of those, the ones whose client has gone
    long long bytes = 0;  // bytes received on all of them
  };
  // What it has heard so far, once `ended` connections have ended or
  // some byte has come, or `limit` has passed.
  Heard WaitEnded(int ended, std::chrono::milliseconds limit = kPatience);

 private:
  std::string path_;
  pid_t child_ = -1;
  int report_ = -1;  // the child's reports, one Heard each
  Heard heard_;
  std::string error_;
};

// Connects to `path` as `uid` and `gid`, sends `line` and a line feed, and
// returns what comes back up to its first line feed, or until the other
// side closes the connection or `limit` passes; none when the connection
// cannot be made.
std::optional<std::string> AskAsUid(
    const std::string& path, uid_t uid, gid_t gid, const std::string& line,
    std::chrono::milliseconds limit = kPatience);

}  // namespace kst::testkit
