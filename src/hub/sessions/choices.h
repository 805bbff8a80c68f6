// Asking the user which agent session gets a pick or a narration: the
// question goes to the menu-bar app used most recently, whose drawer
// answers with the op chosen. A session set to take every pick answers at
// once.
//
// Everything here runs inside hub tasks with the hub lock held.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"
#include "hub/conn.h"
#include "hub/hub.h"
#include "js/value.h"
#include "task/co.h"

namespace kst::hub {

// How long a question may wait when the environment does not say.
inline constexpr std::chrono::milliseconds kChooseTimeout{60000};

// KESTRINE_CHOOSE_TIMEOUT_MS as a decimal integer (an optional sign and
// digits, nothing else) when it is at least 1, else kChooseTimeout. Read at
// each question. A value too large to wait for is cut to a year.
std::chrono::milliseconds ChooseTimeout();

// The answer to a question.
struct ChoiceAnswer {
  // {session: <id>}, {session: null}, or {session: null, noApp: true} when
  // no desktop app is connected.
  js::Object answer;
  // The chosen session id; empty for none.
  std::string session;
};

// Asks which session should get something that happened at `where` (an
// object, or anything else for nothing): the `everything` session at once
// when there is one, else the most recently active desktop connection
// through the push {type:"choose", id, sessions, where}. Waits, holding no
// thread, until the answer, the time-out or the desktop's departure; at the
// time-out the desktop is told {type:"choose_expired", id}.
task::Co<ChoiceAnswer> ChooseAsk(Hub& hub, js::Value where)
    REQUIRES(hub.mu(), hub_state);

// Settles the pending question `id` with `session` (empty for none) and
// forgets it; false when no such question was pending.
bool EndChoice(Hub& hub, std::string_view id, const std::string& session)
    REQUIRES(hub.mu(), hub_state);

// Ends without a session every pending question asked of desktop
// connection `c`, which has closed.
void EndChoicesOf(Hub& hub, const ConnRef& c) REQUIRES(hub.mu(), hub_state);

}  // namespace kst::hub
