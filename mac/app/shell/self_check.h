// The --self-check mode: without any interface, walks once through what
// the app does with kst (the environment and runtime it found, the native
// host, the agents, a hub answering on the socket) and prints one JSON
// line per step, then ends the process: 0 when a hub answered, else 1.
#pragma once

#include <functional>
#include <string>

#include "js/value.h"
#include "mac/app/shell/cli.h"

namespace kst::mac {

struct SelfCheckOptions {
  bool keep_hub = false;  // leave a hub this check started running
  bool connect = false;   // connect the agents with a kst outside the bundle
  std::string socket;     // <home>/hub.sock
  // Where lines go and how the process ends; the real ones when empty.
  std::function<void(const js::Value&)> print;
  std::function<void(int status)> exit;
};

// Starts the check through `cli`. Each step runs on the main queue in the
// completion of the one before; the main queue must be served until the
// check ends the process.
void StartSelfCheck(CLI& cli, SelfCheckOptions options);

// Whether something accepts a connection on the Unix socket `path`: a hub
// answering, not just a socket file left behind.
bool HubAnswers(const std::string& path);

}  // namespace kst::mac
