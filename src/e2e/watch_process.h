// Black-box test helper: a running `kst watch --json`, its standard output
// read line by line.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/subprocess.h"
#include "js/value.h"
#include "testkit/line_client.h"

namespace kst::e2e {

struct Watch {
  Subprocess process;
  std::unique_ptr<testkit::LineClient> out;
  // Every line read so far, as it came.
  std::vector<std::string> lines;

  // The next line parsed; undefined when none comes in time (a minute:
  // the machine may be busy, and a hub may have to start).
  js::Value Next();
  // The exit code once the process has ended within `limit`.
  std::optional<int> WaitExit(std::chrono::milliseconds limit);
};

// Starts `kst watch --json` for the agent `pid` in `home` (its HOME is
// <home>/user, as the hub's of HubProcess). Its standard
// output is a socket, read through a LineClient. Stops the test program
// when it cannot be started.
Watch StartWatch(const std::string& home, const std::string& pid);

}  // namespace kst::e2e
