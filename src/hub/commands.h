// Commands the hub sends to a browser (or to a linked hub) as a push
// {type:"cmd", cmdId, cmd, ...arguments}, and whose answer it awaits: a
// line {replyTo: cmdId, result} or {replyTo: cmdId, error}, which the
// dispatcher matches against the pending table (command_state.h).
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"
#include "hub/conn.h"
#include "hub/hub.h"
#include "js/value.h"
#include "task/future.h"
#include "task/runtime.h"

namespace kst::hub {

// How long a command may go unanswered: most commands (open, active_tab,
// assign_active, assign_tabs, shot, narration)...
inline constexpr std::chrono::seconds kCommandLimit{15};
// ... a page snapshot ...
inline constexpr std::chrono::seconds kSnapshotLimit{90};
// ... and a pick handed to a linked machine.
inline constexpr std::chrono::seconds kPickLimit{30};

// The longest address a page is opened at (`open`, from this machine or a
// linked one). Even with every byte written as a six-character JSON
// escape, the browser's command stays well within the 1 MiB a browser
// takes from its host.
inline constexpr size_t kMaxAddress = 64 << 10;

// Fails with "the address is too long (<n> bytes; at most 65536)" for a
// `url` that is text longer than kMaxAddress; any other value passes, as
// the browser's to judge.
Status CheckAddress(const js::Value& url);

// Sends command `cmd` with `args` (keys in their property order; undefined
// values left out; may be a null reference) to `c` under the next id, and
// returns at once the future of its answer: the answer's result, its error
// text as a plain error, after `limit` the error
// `browser did not answer "<cmd>"`, or, once `c` has ended, its
// LinkDown error (at once for a connection that has ended already). The
// caller has chosen `c`; its role is not checked. Arguments handed over
// (an object nobody else holds) move into the command rather than being
// copied, so that a pick's screenshot text is not; shared ones are copied
// and left as they are.
task::Future StartCmd(Hub& hub, const ConnRef& c, const std::string& cmd,
                      js::Object args, task::Runtime::Duration limit)
    REQUIRES(hub.mu(), hub_state);

// StartCmd, awaited: `co_await AskBrowser(...)` in a coroutine gives the
// answer, holding no thread while it waits.
task::Runtime::Awaited AskBrowser(Hub& hub, const ConnRef& c,
                                  const std::string& cmd, js::Object args,
                                  task::Runtime::Duration limit)
    REQUIRES(hub.mu(), hub_state);

// What a command to `c` fails with once `c` has ended: "the link to
// <host> went down" for a linked machine's connection, else "the browser
// disconnected".
std::string LinkDown(const Conn& c) REQUIRES(hub_state);

// Ends every command pending on `c` at once with `error` (`c` has ended).
void EndCommandsOf(Hub& hub, const ConnRef& c, const Error& error)
    REQUIRES(hub.mu(), hub_state);

}  // namespace kst::hub
