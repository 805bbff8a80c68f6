// For tests: a TCP port on 127.0.0.1 that accepts connections, or one that
// refuses them.
#pragma once

namespace kst::testkit {

class LoopbackPort {
 public:
  // Listening: connections are taken (and never answered) while the object
  // lives. Not listening: the port was free a moment ago and nothing
  // listens on it.
  explicit LoopbackPort(bool listening);
  ~LoopbackPort();
  LoopbackPort(const LoopbackPort&) = delete;
  LoopbackPort& operator=(const LoopbackPort&) = delete;

  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace kst::testkit
