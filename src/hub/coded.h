// Errors with a machine code, and how the hub's reply writer finds the
// code and data of an error.
#pragma once

#include <string>

#include "base/error.h"
#include "js/value.h"

namespace kst::hub {

// The hub's own error with a machine code (lower-case snake case, such as
// "signed_out") and optional data. Carried in a kst::Error's chain; the
// kst::Error's text is `msg`.
struct Coded : ErrorDetail {
  std::string msg;
  std::string code;
  js::Value data;  // undefined when none
};

// A kst::Error carrying a Coded detail.
Error CodedError(std::string msg, std::string code, js::Value data = {});

struct CodeAndData {
  std::string code;  // empty when none
  js::Value data;    // undefined when none
};

// The code and data of the first of these found along the error's chain,
// tried in this order whatever their places in it: the hub's Coded, a
// narration error, a share error, an account error, a hub-client error (as
// a linked hub's error replies arrive). Empty when none is there.
CodeAndData CodeOf(const Error& e);

// Whether `code` may go into an error reply: one or more of a to z and
// underscore, nothing else. Network causes such as "NETWORK" or "HTTP_500"
// never may.
bool IsReplyCode(const std::string& code);

// The error reply {replyTo, error, code?, data?} to the request `id` (left
// out when undefined): the outermost error's text, the code when
// IsReplyCode, the data when truthy.
js::Object ErrorReply(const js::Value& id, const Error& e);

}  // namespace kst::hub
