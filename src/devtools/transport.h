// What carries a DevTools client's messages: a WebSocket (an app's debug
// port, the Dart VM service) or the pipe of a browser this process
// started (`--remote-debugging-pipe`: each message ends with a NUL byte).
//
// Thread safety: Write from any number of threads at once (each message
// goes out whole); one thread at a time calls Read; Close from any thread,
// and it wakes a Read waiting on it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "ws/conn.h"

namespace kst::devtools {

class Transport {
 public:
  virtual ~Transport() = default;
  // Sends one whole message; blocks while the far end does not take it.
  virtual Status Write(std::string_view message) = 0;
  // The next whole message; an error once the far end has gone, a message
  // passes ws::kMaxMessage bytes, or Close was called.
  virtual Result<std::string> Read() = 0;
  // Ends the connection. Once or more.
  virtual void Close() = 0;
};

// Messages as WebSocket text messages.
std::unique_ptr<Transport> OverWebSocket(std::unique_ptr<ws::Conn> conn);

// Messages as NUL-terminated text on `fd`, a stream socket of ours whose
// other end the browser holds as its descriptors 3 (it reads) and 4 (it
// writes). Takes `fd`, closed with the transport. A socket, not a pair of
// pipes, so that writing to a browser that has gone is an error rather
// than a signal, and Close wakes the reader.
std::unique_ptr<Transport> OverPipe(int fd);

}  // namespace kst::devtools
