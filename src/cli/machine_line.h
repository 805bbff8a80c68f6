// The one-line state of a machine linked over ssh, as `kst status` and
// `kst connect` show it.
#pragma once

#include <string>

#include "js/value.h"

namespace kst::cli {

// By the machine's `state`: its `message` on "error", the installing,
// connecting, hooking, connected (with its `sessions`), reconnecting and
// Tailscale-approval texts, and "not linked" for any other state.
std::string MachineLine(const js::Value& machine);

}  // namespace kst::cli
