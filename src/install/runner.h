// Running the agents' own programs (`claude`, Cursor's), found along the
// search path where they live, not only along this process's PATH.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/error.h"

namespace kst::install {

// The detail of a child command's failure.
struct CmdError : ErrorDetail {
  // The program could not be found or started.
  bool not_found = false;
};

// Whether `e` is a child command that could not be found or started.
bool NotFound(const Error& e);

// A child command ready to run.
struct Cmd {
  std::string name;               // as the caller named it
  std::string program;            // where it was found; empty when nowhere
  std::vector<std::string> args;  // after the name
  std::vector<std::string> env;   // the child's environment
};

// `name` used as it is when it holds a "/", else the first entry of that
// name along `search_path` (":"-separated; an empty entry is the working
// directory) that is no folder and that this user may execute. The child
// gets this process's environment with PATH set to `search_path`, or
// unchanged when `search_path` is empty.
Cmd Command(const std::string& name, const std::string& search_path,
            std::vector<std::string> args);

// Runs `cmd` on this process's standard input, writing its output and
// error to `out` and `err` (null: discarded). Blocks until it ends; with
// a `timeout` above zero it is killed (SIGKILL) and reaped once that has
// passed. Fails with a CmdError: "spawnSync <name> ENOENT" (not_found)
// when it cannot be found or started, "Command failed: <name> <args...>"
// when it ends with a status other than 0 or by a signal.
Status Run(const Cmd& cmd, std::FILE* out, std::FILE* err,
           std::chrono::milliseconds timeout = std::chrono::milliseconds(0));

// The environment with every PATH entry replaced by PATH=`search_path`
// as the last entry.
std::vector<std::string> WithPath(const std::string& search_path);

// Where the agents' programs are looked for: PATH's non-empty entries,
// then those of KESTRINE_AGENT_BIN_DIRS (when set, even empty; else
// /opt/homebrew/bin and /usr/local/bin) and .local/bin, .bun/bin,
// .npm-global/bin and .opencode/bin in the user's home that PATH lacks.
std::string AgentPath();
// Whether some folder of AgentPath() holds an executable `name`.
bool OnPath(const std::string& name);

}  // namespace kst::install
