// How the hub answers a request that failed: the error's text, and the
// code and data of the first coded error along its chain (base/coded.h)
// when they may go out.
#pragma once

#include <string>

#include "base/error.h"
#include "js/value.h"

namespace kst::hub {

// Whether `code` may go into an error reply: one or more of a to z and
// underscore, nothing else. Network causes such as "NETWORK" or "HTTP_500"
// never may.
bool IsReplyCode(const std::string& code);

// The error reply {replyTo, error, code?, data?} to the request `id` (left
// out when undefined): the outermost error's text, the code of CodeOf when
// IsReplyCode, its data when truthy (whatever the code).
js::Object ErrorReply(const js::Value& id, const Error& e);

}  // namespace kst::hub
