// The agent hook: what an agent's plugin or hook runs through `kst hook`.
// Both entries end the process with status 0 and never print an error: a
// hook must never disturb the agent.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "js/value.h"

namespace kst::hook {

// How long each entry may take before its watchdog ends it.
inline constexpr std::chrono::milliseconds kStartLimit{2500};
inline constexpr std::chrono::milliseconds kPromptLimit{8000};

// `kst hook --start`: tells the hub, started when nobody listens, that the
// agent session of this process exists (op ensure with the anchor pid).
// Does nothing when the hook input names a hook event (hook_event_name):
// the agent's own event hooks register their sessions otherwise. Input on
// a terminal counts as an empty object. Never returns.
[[noreturn]] void RegisterSession();

// The prompt hook of `agent`. For "opencode" only: reads the hook input,
// asks a running hub (never starting one) for the picks the prompt's chips
// name (op take), and prints Output of the answer. Any other agent ends at
// once without reading its input. Never returns.
[[noreturn]] void Run(std::string_view agent);

// What the prompt hook prints for the result of op take: the compact JSON
// object {context, shots, note} of its picks, without a line feed; the
// empty text when `result` has no list of picks or the list is empty.
std::string Output(const js::Value& result);

}  // namespace kst::hook
