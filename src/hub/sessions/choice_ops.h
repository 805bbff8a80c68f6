// The ops of choices: asking the user which session a pick goes to, and
// the desktop app's answer. Each runs inside its request's task with the
// hub lock held (see ops.h and choices.h).
#pragma once

#include "base/error.h"
#include "hub/conn.h"
#include "hub/hub.h"
#include "js/value.h"
#include "task/co.h"

namespace kst::hub {

// {where}: ChooseAsk's answer, holding no thread while the user chooses.
// Never fails.
task::Co<Result<js::Value>> OpChooseSession(Hub& hub, ConnRef c, js::Object m)
    REQUIRES(hub.mu(), hub_state);

// {choice, session}: the desktop's answer; true when it settled a pending
// question. A session that is neither the clipboard nor known counts as
// none. Never fails.
Result<js::Value> OpChosen(Hub& hub, const ConnRef& c, const js::Object& m)
    REQUIRES(hub.mu(), hub_state);

}  // namespace kst::hub
