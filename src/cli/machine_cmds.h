// kst connect and kst disconnect: link a machine over ssh and follow the
// link until it is up, or stop linking it.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>

#include "base/error.h"
#include "cli/opts.h"
#include "hubclient/client.h"
#include "js/value.h"

namespace kst::cli {

// How `kst connect` paces itself.
struct ConnectTimes {
  // Between two looks at the machine's state.
  std::chrono::milliseconds poll{300};
  // After which the command gives up (the hub goes on linking).
  std::chrono::milliseconds limit{300000};
  // Between "connected" and the look that counts the sessions.
  std::chrono::milliseconds settle{1000};
};

// The first machine of a status reply listed under exactly `host`;
// `fallback` when there is none or no list.
js::Value FindMachine(const js::Value& status, const std::string& host,
                      const js::Value& fallback);

// Asks `hub` to link `host` and follows its state: each new state's line
// once on `err` ("kst: " and the line), until it is connected (then the
// line naming its session count on `out`), fails (its message on `err`,
// with a hint to connect again on a second line when the user has
// something to run, and the error that prints nothing), disappears, or
// `times.limit` passes. The machine is looked up by the host the hub
// answered with, which it has trimmed.
Status Connect(hubclient::Client& hub, const std::string& host,
               const ConnectTimes& times, std::FILE* out, std::FILE* err);

Status ConnectCmd(const Opts& o);
// Fails "<host> isn't connected ..." unless the hub removed the machine.
Status DisconnectCmd(const Opts& o);

}  // namespace kst::cli
