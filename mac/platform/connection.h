// A stream connection to a Unix-domain socket, in the shape of the
// system's network connections: started once, it reports its states,
// reads a chunk each time it is asked to and sends whole messages. The
// hub link is its one user.
//
// Main thread only; every handler runs on the main queue.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kst::mac::platform {

class Connection {
 public:
  enum class State {
    kSetup,
    kPreparing,
    kReady,
    kWaiting,
    kFailed,
    kCancelled
  };
  // The new state; a failure's reason comes with kWaiting and kFailed.
  using StateHandler =
      std::function<void(State state, const std::string& error)>;
  // What one read gave: bytes (possibly none), whether the peer ended the
  // stream, and the read's error, if it failed.
  using ReceiveHandler = std::function<void(std::string data, bool complete,
                                            std::optional<std::string> error)>;

  virtual ~Connection() = default;

  // Starts connecting; `handler` hears every state from then on, ending
  // with kFailed or kCancelled. Once.
  virtual void Start(StateHandler handler) = 0;
  // Reads once: `handler` gets between 1 and `max` bytes, or the end of
  // the stream, or an error. One read at a time, after kReady.
  virtual void Receive(size_t max, ReceiveHandler handler) = 0;
  // Sends `bytes` whole, after those sent before. A failed send shows only
  // as the end of the stream that follows.
  virtual void Send(std::string bytes) = 0;
  // Closes the connection in both directions; kCancelled follows, and
  // nothing read after it is handed on.
  virtual void Cancel() = 0;
};

// A connection to the socket at `path`, not started yet.
std::shared_ptr<Connection> UnixConnection(std::string path);

}  // namespace kst::mac::platform
