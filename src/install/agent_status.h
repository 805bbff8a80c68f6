// `kst agents`: each agent's state, connecting those found, and switching
// an agent off (never connected automatically) or on again. The list of
// agents switched off is Home/agents.json's `off`.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "install/out.h"
#include "js/value.h"

namespace kst::install {

// The agents, in the order of every list and object about them.
inline constexpr const char* kAgents[] = {"claude", "pi", "opencode"};

// {claude, pi, opencode}, each {found, installed, current, off, command}.
js::Object AgentStatus();

// Sets up every agent found whose integration is not current, except
// those switched off, those named in `later`, and Claude Code without its
// program. {connected, updated, failed, skipped, agents}. The set-ups'
// messages go to standard error.
js::Object ConnectFound(const std::vector<std::string>& later);

// Takes `agent` off the list of agents switched off, or puts it on and
// runs its switch-off. {agent, off, error, agents}. Fails, writing
// nothing, for a value that names no agent, and when agents.json cannot be
// written.
Result<js::Object> SetAgentOff(const js::Value& agent, bool off);

// The agents listed as switched off, in file order; other entries are
// ignored.
std::vector<std::string> AgentsOff();
// Writes `names` as the list, once each, sorted; other keys of the file
// stay. Fails with the refusal in a home kst may not use
// (paths::MakeHome), writing nothing.
Status SetAgentsOff(const std::vector<std::string>& names);

// Runs a set-up or switch-off with its messages on standard error; its
// failure as text, empty when it succeeded.
std::string Quietly(const std::function<Status(Out&)>& routine);

}  // namespace kst::install
