// A connection to a browser's DevTools endpoint for the web engine: one
// WebSocket to the browser, with the pages' sessions multiplexed over it
// (flat sessions). Unlike the integrations' debugger client it never
// waits for a reply on the caller's thread and hands every event on: the
// engine's views send from the main thread and live on the page's events
// (binding calls, paused requests, loads).
//
// Thread safety: Send and Call from any thread. Replies and events run on
// the connection's reader thread, one at a time, in the order they came;
// they must not block on the main thread. The mutex guards the pending
// replies and the closed state, and is never held while a callback runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "base/error.h"
#include "js/value.h"
#include "ws/conn.h"

namespace kst::mac::headless {

class DevTools {
 public:
  // A command's outcome: its result object, or its error ("<method>:
  // <the browser's message>", or "devtools connection closed").
  using Reply = std::function<void(Result<js::Value> result)>;
  // An event: its method, its params and the session it belongs to (empty
  // for the browser's own). When the connection ends, a last one comes
  // with the method "" (and no params or session).
  using Events =
      std::function<void(const std::string& method, const js::Value& params,
                         const std::string& session)>;

  // Opens the WebSocket at `url` within `limit` and starts reading.
  static Result<std::unique_ptr<DevTools>> Dial(const std::string& url,
                                                std::chrono::milliseconds limit,
                                                Events events);

  DevTools(const DevTools&) = delete;
  DevTools& operator=(const DevTools&) = delete;
  // Closes the connection and waits for the reader. REQUIRES: not called
  // from a reply or an event.
  ~DevTools();

  // Sends `method` with `params` (an object) to `session` (empty: the
  // browser) and returns at once; `reply`, when set, gets the outcome. A
  // connection that is closed or fails to send answers at once, on the
  // calling thread.
  void Send(std::string_view method, js::Value params, std::string_view session,
            Reply reply = {});

  // Sends and waits at most `limit` for the outcome ("<method> timed out"
  // after it). REQUIRES: not the reader thread.
  Result<js::Value> Call(std::string_view method, js::Value params,
                         std::string_view session,
                         std::chrono::milliseconds limit);

  // Whether the connection has ended.
  bool Closed();

 private:
  DevTools(std::unique_ptr<ws::Conn> conn, Events events)
      : conn_(std::move(conn)), events_(std::move(events)) {}
  void Read();

  std::unique_ptr<ws::Conn> conn_;
  const Events events_;
  std::thread reader_;

  std::mutex mu_;
  int64_t seq_ = 0;                             // guarded
  std::unordered_map<int64_t, Reply> pending_;  // guarded
  bool closed_ = false;                         // guarded
  bool close_sent_ = false;                     // guarded
};

}  // namespace kst::mac::headless
