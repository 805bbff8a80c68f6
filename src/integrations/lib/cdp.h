// The integrations' side of the debugger endpoints they reach over a
// WebSocket (the Chrome DevTools Protocol of Electron renderers and main
// processes and React Native's debugger; JSON-RPC 2.0 of the Dart VM
// service): the session, one evaluation, and a debug port's target list.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "bridge/decode.h"
#include "devtools/client.h"
#include "js/value.h"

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

// The debugger client is the one DevTools client (devtools/client.h):
// integrations dial it with `what` "cdp" (DevTools endpoints) or "vm
// service" (the Dart VM service, JSON-RPC).
using Session = devtools::Client;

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
