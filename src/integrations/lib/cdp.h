// One small client for every debugger endpoint the integrations reach
// over a WebSocket: the Chrome DevTools Protocol (Electron renderers and
// main processes, React Native's debugger) and JSON-RPC 2.0 (the Dart VM
// service). It numbers requests, matches replies to their callers, ignores
// events, bounds every request by a time-out, and turns a dropped
// connection into an error for every caller still waiting.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "bridge/decode.h"
#include "js/value.h"
#include "task/threads.h"
#include "ws/conn.h"

namespace kst::integrations::lib {

// One entry of a debug port's target list; empty members are left out of
// its JSON form.
struct DebugTarget {
  std::string id;
  std::string type;
  std::string title;
  std::string url;
  std::string description;
  std::string web_socket_debugger_url;
  std::string app_id;
  std::string device_name;
  std::string vm;
  static auto Fields() {
    using bridge::Omit;
    return std::tuple{
        bridge::Field("id", &DebugTarget::id, Omit::kEmpty),
        bridge::Field("type", &DebugTarget::type, Omit::kEmpty),
        bridge::Field("title", &DebugTarget::title, Omit::kEmpty),
        bridge::Field("url", &DebugTarget::url, Omit::kEmpty),
        bridge::Field("description", &DebugTarget::description, Omit::kEmpty),
        bridge::Field("webSocketDebuggerUrl",
                      &DebugTarget::web_socket_debugger_url, Omit::kEmpty),
        bridge::Field("appId", &DebugTarget::app_id, Omit::kEmpty),
        bridge::Field("deviceName", &DebugTarget::device_name, Omit::kEmpty),
        bridge::Field("vm", &DebugTarget::vm, Omit::kEmpty)};
  }
};

// An open debugger connection, until its reader sees the connection end;
// then closed for good (no reconnection: dial again).
//
// Thread safety: Call may run on several threads at once; Close and
// WaitClosed from any thread. The mutex guards the request numbers, the
// waiting callers and the closed state, and is never held while sending
// or waiting.
class Session {
 public:
  // Opens the WebSocket at `url` (`origin`, when not empty, as the Origin
  // header; `timeout` bounds connecting and the handshake) and starts the
  // reader. `jsonrpc` speaks JSON-RPC 2.0 instead of CDP; `what` names the
  // endpoint in error texts ("cdp", "vm service"). Fails with "<what>
  // connect timed out" or "<what> socket error".
  static Result<std::unique_ptr<Session>> Dial(
      std::string_view url, std::string_view origin,
      std::chrono::milliseconds timeout, bool jsonrpc, std::string what);

  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  // Closes the connection and waits for the reader to end. REQUIRES: no
  // Call in progress.
  ~Session();

  // Sends `method` with `params` (undefined or null: an empty object) and
  // waits for its reply at most `timeout`: the result as JSON text ("{}"
  // for a reply without one). Fails with the reply's error text ("<what>
  // error" when it is empty), "<method> timed out", "<what> socket closed"
  // when the connection is or goes down, or the send's error. A reply that
  // comes after its time-out is dropped.
  Result<std::string> Call(std::string_view method, const js::Value& params,
                           std::chrono::milliseconds timeout);

  // Closes the WebSocket; the reader then fails every waiting caller.
  void Close();

  // Waits at most `limit` for the connection to end (the far end left, or
  // Close was called): true once it has.
  bool WaitClosed(std::chrono::milliseconds limit);

 private:
  struct Reply {
    bool has_error = false;
    std::string error_text;  // in the session's dialect
    std::string result;      // JSON text
  };
  // Takes one reply, or none when the connection went.
  using Box = std::promise<std::optional<Reply>>;

  Session(std::unique_ptr<ws::Conn> conn, bool jsonrpc, std::string what)
      : conn_(std::move(conn)), jsonrpc_(jsonrpc), what_(std::move(what)) {}

  // The reader: one per session, until reading fails.
  void Read();

  std::unique_ptr<ws::Conn> conn_;
  const bool jsonrpc_;
  const std::string what_;
  // The reader's thread, waited for by the destructor. Not a joinable
  // thread of its own: connections kept for the whole process (the React
  // Native debugger's) are never destroyed, and their readers end by
  // themselves when the far end goes.
  task::ThreadGroup reader_;

  std::mutex mu_;
  std::condition_variable ended_;  // signalled once closed_ is set
  int64_t seq_ = 0;                // guarded
  std::unordered_map<std::string, std::shared_ptr<Box>> pending_;  // guarded
  std::optional<std::string> closed_;                              // guarded
  bool close_sent_ = false;                                        // guarded
};

// One Runtime.evaluate exchange (by value, promises awaited): the value as
// JSON text, "null" when it has none. A thrown exception fails with its
// description, else its text, else "evaluate threw".
Result<std::string> Evaluate(Session& session, std::string_view expression,
                             std::chrono::milliseconds timeout,
                             bool include_command_line_api);

// The targets that the debug port on 127.0.0.1:`port` lists; empty on any
// failure (nothing listening, another status, not a list). Blocks up to
// `timeout`.
std::vector<DebugTarget> ListTargets(int port,
                                     std::chrono::milliseconds timeout);

}  // namespace kst::integrations::lib
