// A raw JSON-lines client for tests of a hub: it sends exactly the bytes
// a test gives and reads lines back with a deadline, so tests see the wire
// as it is (keys, their order, missing replyTo, silence).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "js/value.h"
#include "testkit/patience.h"

namespace kst::testkit {

// One connection to a Unix socket. Not thread-safe: one test thread uses
// it. Nothing is read unless the test asks, so a client that never reads
// is simply one whose test never calls Read*.
class LineClient {
 public:
  // Connects to the socket at `path`; null when nobody listens there.
  static std::unique_ptr<LineClient> Dial(const std::string& path);
  // Takes over a connected socket (one end of a socketpair, say).
  static std::unique_ptr<LineClient> FromFd(int fd);
  ~LineClient();
  LineClient(const LineClient&) = delete;
  LineClient& operator=(const LineClient&) = delete;

  // Writes `line` and a line feed. Failures are ignored (a test looks at
  // what comes back).
  void Send(std::string_view line);
  // Writes the compact JSON of `message` and a line feed.
  void SendValue(const js::Value& message);
  // Writes bytes as they are.
  void SendRaw(std::string_view bytes);
  // Shuts down the writing side: the hub reads end of input.
  void CloseWrite();

  // The next line (without its line feed) within `limit`; none when the
  // time passes or the hub closes the connection first.
  std::optional<std::string> ReadLine(
      std::chrono::milliseconds limit = kPatience);
  // The next line parsed; undefined when there is none in time or it does
  // not parse.
  js::Value ReadValue(std::chrono::milliseconds limit = kPatience);
  // Reads lines until one whose `key` is `value` (as compact JSON texts)
  // comes, and returns it; lines before it are dropped. Undefined when the
  // time passes or the connection ends first.
  js::Value ReadUntil(std::string_view key, const js::Value& value,
                      std::chrono::milliseconds limit = kPatience);
  // Whether the hub closes the connection within `limit`; lines that come
  // meanwhile are dropped.
  bool WaitClosed(std::chrono::milliseconds limit = kPatience);

  int fd() const { return fd_; }

 private:
  explicit LineClient(int fd) : fd_(fd) {}
  // Reads more bytes into buffer_ until `deadline`; false on time-out or
  // end of input.
  bool Fill(std::chrono::steady_clock::time_point deadline);

  int fd_;
  std::string buffer_;
  bool ended_ = false;
};

}  // namespace kst::testkit
