// Commands the hub sends to a browser (or to a linked hub) as a push
// {type:"cmd", cmdId, cmd, ...arguments}, and whose answer it awaits: a
// line {replyTo: cmdId, result} or {replyTo: cmdId, error}. The dispatcher
// takes answers out of the pending table; StartCmd puts commands in.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

#include "base/thread_annotations.h"
#include "hub/conn.h"
#include "hub/future.h"
#include "hub/runtime.h"
#include "js/value.h"

namespace kst::hub {

class Hub;

// How long a command may go unanswered: most commands (open, active_tab,
// assign_active, assign_tabs, shot, narration)...
inline constexpr std::chrono::seconds kCommandLimit{15};
// ... a page snapshot ...
inline constexpr std::chrono::seconds kSnapshotLimit{90};
// ... and a pick handed to a linked machine.
inline constexpr std::chrono::seconds kPickLimit{30};

// One command waiting for its answer.
struct BrowserCmd {
  Future f;      // settled with the answer, the time-out or the link's loss
  Timer timer;   // the time-out
  ConnRef conn;  // the connection the command went to
};

// Hub state (hub lock).
struct CommandState {
  // The last command number used; ids are "c" and the number.
  int64_t counter = 0;
  // Command id to the command.
  std::map<std::string, BrowserCmd, std::less<>> pending;
};

// Sends command `cmd` with `args` (keys in their property order; undefined
// values left out; may be a null reference) to `c` under the next id, and
// returns at once the future of its answer: the answer's result, its error
// text as a plain error, or after `limit` the error
// `browser did not answer "<cmd>"`. A command to a connection that has
// ended waits out its limit. The caller has chosen `c`; its role is not
// checked.
Future StartCmd(Hub& hub, const ConnRef& c, const std::string& cmd,
                const js::Object& args, Runtime::Duration limit)
    REQUIRES(hub.mu());

// StartCmd, then waits for the answer with the hub lock given up.
Result<js::Value> AskBrowser(Hub& hub, const ConnRef& c, const std::string& cmd,
                             const js::Object& args, Runtime::Duration limit)
    REQUIRES(hub.mu());

}  // namespace kst::hub
