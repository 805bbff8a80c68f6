// The one hub connection of a command that makes its requests in one go.
#pragma once

#include <functional>

#include "base/error.h"
#include "hubclient/client.h"

namespace kst::cli {

// Opens a client on the hub socket, starting the hub when none answers,
// runs `fn` with it, closes it whatever `fn` returned, and returns `fn`'s
// error. An error of opening is returned as it is. When `fn` fails
// because the connection ended before the hub said anything on it, and
// that hub has gone (it was on its way out), `fn` runs once more on the
// next hub, started when none answers.
Status WithHub(const std::function<Status(hubclient::Client&)>& fn);

}  // namespace kst::cli
