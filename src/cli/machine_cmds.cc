/*
 * Drives a machine's link through hub requests: one request to connect or remove it, then, when
 * connecting, status requests until its state decides the outcome. Connect keeps the latest view
 * of the machine in one variable that each status reply replaces, so the state and the line
 * printed for it come from the same look. Progress goes to `err` and the final success line to
 * `out`.
 */
#include "cli/machine_cmds.h"

#include <fmt/format.h>

#include <string>
#include <thread>
#include <vector>

#include "cli/machine_line.h"
#include "cli/terminal_text.h"
#include "cli/with_hub.h"
#include "clierr/clierr.h"

namespace kst::cli {

js::Value FindMachine(const js::Value& status, const std::string& host,
                      const js::Value& fallback) {
  for (const js::Value& m : js::Arr(js::Get(status, "machines"))) {
    // A host that isn't a string is skipped, so AsString is called on strings alone.
    const js::Value& h = js::Get(m, "host");
    if (h.IsString() && h.AsString() == host) return m;
  }
  return fallback;
}

Status Connect(hubclient::Client& hub, const std::string& given,
               const ConnectTimes& times, std::FILE* out, std::FILE* err) {
  if (given.empty()) return Fail("usage: kst connect <host>");
  Result<js::Value> reply = hub.Request("machine_connect", "host", given);
  if (!reply) return std::unexpected(std::move(reply.error()));
  js::Value machine = std::move(*reply);
  // The hub trims what it was given: follow the machine it names.
  const js::Value& named = js::Get(machine, "host");
  const std::string host = named.IsString() ? named.AsString() : given;
  const auto deadline = std::chrono::steady_clock::now() + times.limit;
  std::string shown;
  for (;;) {
    const std::string state = js::Str(js::Get(machine, "state"));
    // Tested before the deadline, so a link found up counts as success even when the limit has
    // passed.
    if (state == "connected") break;
    const std::string line = MachineLine(machine);
    if (state == "error") {
      // The message may quote what ssh or the other machine said: it is
      // one line, and the hint below it is the only other.
      std::vector<std::string> why = {"kst: " +
                                      js::Str(js::Get(machine, "message"))};
      const js::Value& command = js::Get(machine, "command");
      // An install failure gets no hint even when it carries a command.
      if (command.IsString() && !command.AsString().empty() &&
          js::Str(js::Get(machine, "kind")) != "install") {
        why.push_back("  then: kst connect " + host);
      }
      PrintLines(err, why);
      return Fail(clierr::Failed());
    }
    // Polling sees the same state many times; comparing with the last printed line keeps repeats
    // off the terminal.
    if (line != shown) {
      // The state may quote what ssh or the other machine said.
      PrintLine(err, "kst: " + line);
      shown = line;
    }
    // Checked after the state was looked at and before sleeping: a limit of 0 still examines the
    // first reply, then ends without a status request.
    if (std::chrono::steady_clock::now() >= deadline) {
      return Failf("{} isn't linked yet ({}); kestrine keeps trying", host,
                   line);
    }
    std::this_thread::sleep_for(times.poll);
    Result<js::Value> status = hub.Request("status");
    if (!status) return std::unexpected(std::move(status.error()));
    // The undefined fallback tells a machine gone from the list apart from one listed in some
    // state.
    machine = FindMachine(*status, host, js::Value());
    if (machine.IsUndefined()) return Fail(host + " was disconnected");
  }
  std::this_thread::sleep_for(times.settle);
  // The link is already up, so a failed request or a missing entry here is no error: the view from
  // the loop stands and supplies the count.
  if (Result<js::Value> status = hub.Request("status")) {
    machine = FindMachine(*status, host, machine);
  }
  PrintLine(out, fmt::format("kst: connected {}: {} session(s) of its agents "
                             "pick from this browser (kst status lists them)",
                             host, js::Str(js::Get(machine, "sessions"))));
  return {};
}

Status ConnectCmd(const Opts& o) {
  const std::string host = o.Arg(0);
  if (host.empty()) return Fail("usage: kst connect <host>");
  return WithHub([&](hubclient::Client& hub) {
    return Connect(hub, host, ConnectTimes{}, stdout, stderr);
  });
}

Status DisconnectCmd(const Opts& o) {
  const std::string host = o.Arg(0);
  return WithHub([&](hubclient::Client& hub) -> Status {
    Result<js::Value> removed = hub.Request("machine_remove", "host", host);
    if (!removed) return std::unexpected(std::move(removed.error()));
    // Success needs a reply of exactly true; false or a reply of another type gives the message
    // below.
    if (removed->IsBool() && removed->AsBool()) return {};
    return Failf("{} isn't connected (kst status lists the machines)", host);
  });
}

}  // namespace kst::cli
