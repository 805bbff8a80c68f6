// One request line of `kst __bridge`: {id, call, args, env}. Member names
// match without regard to case; unknown members are ignored.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kst::integrations {

struct Request {
  long long id = 0;  // echoed in the reply
  std::string call;
  // The raw JSON text of each argument, as the caller wrote it; decoded
  // only by the operation called.
  std::vector<std::string> args;
  // The caller's environment for this call; none when absent or null.
  std::optional<std::map<std::string, std::string>> env;
};

// Reads one line. A line holding only null is a request without members.
// Fails for anything else that is not an object, and for an id not
// written as an integer, a call that is not a string, args that are not
// an array, or an env that is not an object of strings.
Result<Request> ParseRequest(std::string_view line);

}  // namespace kst::integrations
